// Reads every file a checksum list names and digests nothing: the pace of the disk under
// a verify, the floor of the cold cases. A native program, so that its own start costs
// what kandrelo's and md5sum's do once the page cache is dropped (an interpreter would
// read megabytes of itself from the disk first).
//   g++ -O2 -pthread -o read_floor bench/read_floor.cpp   (bench/run.py builds it)
//   read_floor THREADS [LIST]
// THREADS threads take the files in the list's order, each opened, read to its end in
// 256 KiB reads into a buffer of the thread's own, and closed. LIST ("DIGEST  NAME"
// lines) is md5sums.md5 in the current folder by default. A file that cannot be read
// fails the run, so that a short floor is never one that skipped files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRead = 256 * 1024;

// Closes the descriptor it holds.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names of a checksum list, in its order; false where it cannot be read.
bool listNames(const char* path, std::vector<std::string>* names) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t sep = line.find("  ");
    if (sep != std::string::npos) names->push_back(line.substr(sep + 2));
  }
  return true;
}

// Reads path to its end through buf; false, with the reason in err, where it cannot.
bool readWhole(const std::string& path, std::vector<char>* buf, std::string* err) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  for (;;) {
    const ssize_t n = read(fd.get(), buf->data(), buf->size());
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc >= 2 ? std::atoi(argv[1]) : 0;
  if (argc < 2 || argc > 3 || threads < 1) {
    std::fprintf(stderr, "usage: read_floor THREADS [LIST]\n");
    return 2;
  }
  std::vector<std::string> names;
  const char* list = argc == 3 ? argv[2] : "md5sums.md5";
  if (!listNames(list, &names)) {
    std::fprintf(stderr, "read_floor: cannot read %s\n", list);
    return 1;
  }
  std::atomic<size_t> next{0};
  std::mutex failed;
  std::string firstError;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buf(kRead);
      std::string err;
      for (size_t i; (i = next.fetch_add(1)) < names.size();) {
        if (!readWhole(names[i], &buf, &err)) {
          std::lock_guard<std::mutex> hold(failed);
          if (firstError.empty()) firstError = err;
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  if (!firstError.empty()) {
    std::fprintf(stderr, "read_floor: %s\n", firstError.c_str());
    return 1;
  }
  return 0;
}
