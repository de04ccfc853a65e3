#include "mirror/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "os/fs.h"
#include "test_util.h"

namespace {

// Fetches url into path, start() and finishDownload() in one, as the run does.
bool downloadFile(Downloader& downloader, const std::string& url, const std::string& path,
                  std::string* err, std::string* digest = nullptr) {
  Download d = downloader.start(url, path).result.get();
  return finishDownload(d, "", digest, nullptr, err);
}

// One request as the server saw it: the request line and the header lines.
struct Request {
  std::string line;  // "GET /dl/x HTTP/1.1"
  std::string target;
  std::string head;  // everything up to the empty line
};

// What the server sends back: raw bytes, then it closes the connection or waits for
// the next request on it.
struct Reply {
  std::string bytes;
  bool close = false;
};

Reply answer(const std::string& statusLine, const std::string& body,
             const std::string& headers = "") {
  return {statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
              "\r\n" + body,
          false};
}

// A blocking HTTP/1.1 server on 127.0.0.1 with canned answers, one thread per
// connection, so a kept-alive connection never holds up another one.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
    if (listen_ >= 0) ::close(listen_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.target);
    return out;
  }
  int connections() const { return connectionCount_; }

 private:
  // Waits until fd is readable or the server stops; false when stopping.
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void acceptLoop() {
    while (waitReadable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connectionCount_;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    while (true) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        if (!waitReadable(fd)) return closeConnection(fd);
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return closeConnection(fd);
        pending.append(buffer, static_cast<size_t>(n));
      }
      Request request;
      request.head = pending.substr(0, end + 2);
      pending.erase(0, end + 4);
      request.line = request.head.substr(0, request.head.find("\r\n"));
      size_t first = request.line.find(' ');
      size_t second = request.line.find(' ', first + 1);
      request.target = request.line.substr(first + 1, second - first - 1);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      Reply reply = handler_(request);
      for (size_t sent = 0; sent < reply.bytes.size();) {
        ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return closeConnection(fd);
        sent += static_cast<size_t>(n);
      }
      if (reply.close) return closeConnection(fd);
    }
  }

  void closeConnection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connectionCount_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<Request> requests_;
};

uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void appendLe32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A gzip member holding data in one stored deflate block (data under 64 KiB).
std::string gzipStored(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.push_back('\x01');  // final block, stored
  uint16_t len = static_cast<uint16_t>(data.size());
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(~len & 0xff));
  out.push_back(static_cast<char>((~len >> 8) & 0xff));
  out += data;
  appendLe32(&out, crc32(data));
  appendLe32(&out, static_cast<uint32_t>(data.size()));
  return out;
}

// "/" + name, built by appending: g++ 12 -O2 warns falsely (-Wrestrict) about a
// string literal plus a temporary string.
std::string rooted(const std::string& name) {
  std::string path = "/";
  path += name;
  return path;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class DownloadFileTest : public testing::Test {
 protected:
  ScopedTempDir dir_;
};

TEST_F(DownloadFileTest, StoresTheBodyOfA200Answer) {
  LoopbackServer server(
      [](const Request&) { return answer("HTTP/1.1 200 OK", std::string("new\0body\r\n", 10)); });
  const std::string target = dir_.file("file.txt");
  writeFile(target, "an older and longer copy of the file");
  Downloader client(1);
  std::string err;
  ASSERT_TRUE(downloadFile(client, server.url("/dl/file.txt"), target, &err)) << err;
  EXPECT_EQ(readFile(target), std::string("new\0body\r\n", 10));
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"file.txt"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].line, "GET /dl/file.txt HTTP/1.1");
}

// A body of many network reads must land whole and in order.
TEST_F(DownloadFileTest, StoresALargeBodyWhole) {
  std::string body(3 * 1024 * 1024 + 123, '\0');
  uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  LoopbackServer server([&](const Request&) { return answer("HTTP/1.1 200 OK", body); });
  Downloader client(1);
  std::string err;
  ASSERT_TRUE(downloadFile(client, server.url("/big"), dir_.file("big"), &err)) << err;
  EXPECT_TRUE(readFile(dir_.file("big")) == body) << "the stored body differs";
}

TEST_F(DownloadFileTest, EmptyBodyMakesAnEmptyFile) {
  LoopbackServer server([](const Request&) { return answer("HTTP/1.1 200 OK", ""); });
  Downloader client(1);
  std::string err;
  ASSERT_TRUE(downloadFile(client, server.url("/empty"), dir_.file("new"), &err)) << err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("new")));
  EXPECT_EQ(std::filesystem::file_size(dir_.file("new")), 0u);

  writeFile(dir_.file("old"), "something");
  ASSERT_TRUE(downloadFile(client, server.url("/empty"), dir_.file("old"), &err)) << err;
  EXPECT_EQ(std::filesystem::file_size(dir_.file("old")), 0u);
}

// Any final answer but 200 is an error with its status text, and the local file,
// present or not, stays as it was.
TEST_F(DownloadFileTest, OtherStatusesLeaveTheFileAlone) {
  struct Case {
    Reply reply;
    std::string err;
  };
  const Case cases[] = {
      {answer("HTTP/1.1 404 Not Found", "<html>gone</html>"),
       "[!] ERROR: Failed to download file: HTTP status 404 Not Found"},
      {answer("HTTP/1.1 404 Gone Fishing", "x"),
       "[!] ERROR: Failed to download file: HTTP status 404 Gone Fishing"},
      {answer("HTTP/1.0 503 Service Unavailable", ""),
       "[!] ERROR: Failed to download file: HTTP status 503 Service Unavailable"},
      {answer("HTTP/1.1 204 No Content", ""),
       "[!] ERROR: Failed to download file: HTTP status 204 No Content"},
      // Neither of these redirects is followed, Location or not.
      {answer("HTTP/1.1 300 Multiple Choices", "", "Location: /elsewhere\r\n"),
       "[!] ERROR: Failed to download file: HTTP status 300 Multiple Choices"},
      {answer("HTTP/1.1 304 Not Modified", "", "Location: /elsewhere\r\n"),
       "[!] ERROR: Failed to download file: HTTP status 304 Not Modified"},
      {answer("HTTP/1.1 302 Found", "no Location, nothing to follow"),
       "[!] ERROR: Failed to download file: HTTP status 302 Found"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&c](const Request&) { return c.reply; });
    Downloader client(1);
    const std::string kept = dir_.file("kept");
    writeFile(kept, "kept copy");
    std::string err;
    EXPECT_FALSE(downloadFile(client, server.url("/x"), kept, &err));
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE(downloadFile(client, server.url("/x"), dir_.file("absent"), &err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(readFile(kept), "kept copy") << c.err;
    EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"kept"}) << c.err;
    EXPECT_EQ(server.requests().size(), 2u) << c.err;
  }
}

TEST_F(DownloadFileTest, BodyThatBreaksOffKeepsThePreviousFile) {
  LoopbackServer server([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly the first bytes", true};
  });
  const std::string target = dir_.file("big.iso");
  writeFile(target, "the complete previous copy");
  Downloader client(1);
  std::string err;
  EXPECT_FALSE(downloadFile(client, server.url("/big.iso"), target, &err));
  EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to write to file: ")) << err;
  EXPECT_EQ(readFile(target), "the complete previous copy");
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"big.iso"});

  EXPECT_FALSE(downloadFile(client, server.url("/big.iso"), dir_.file("fresh"), &err));
  EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to write to file: ")) << err;
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"big.iso"});
}

TEST_F(DownloadFileTest, NoAnswerIsADownloadFailure) {
  LoopbackServer server([](const Request&) { return Reply{"", true}; });
  writeFile(dir_.file("kept"), "kept copy");
  Downloader client(1);
  std::string err;
  EXPECT_FALSE(downloadFile(client, server.url("/x"), dir_.file("kept"), &err));
  EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to download file: ")) << err;
  EXPECT_GT(err.size(), std::string("[!] ERROR: Failed to download file: ").size());
  EXPECT_EQ(readFile(dir_.file("kept")), "kept copy");
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"kept"});
}

TEST_F(DownloadFileTest, RefusedConnectionIsADownloadFailure) {
  // A port that was just free and has no listener now.
  int port;
  {
    LoopbackServer probe([](const Request&) { return Reply{"", true}; });
    port = probe.port();
  }
  Downloader client(1);
  std::string err;
  EXPECT_FALSE(downloadFile(client, "http://127.0.0.1:" + std::to_string(port) + "/x",
                            dir_.file("x"), &err));
  EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to download file: ")) << err;
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(DownloadFileTest, OnlyHttpAndHttpsAddressesAreFetched) {
  LoopbackServer server([](const Request&) { return answer("HTTP/1.1 200 OK", "body"); });
  const std::string port = std::to_string(server.port());
  const std::string urls[] = {
      "127.0.0.1:" + port + "/x",
      "localhost:" + port + "/x",
      "ftp://127.0.0.1:" + port + "/x",
      "file://" + dir_.file("source"),
      "",
  };
  writeFile(dir_.file("source"), "local");
  Downloader client(1);
  for (const std::string& url : urls) {
    std::string err;
    EXPECT_FALSE(downloadFile(client, url, dir_.file("x"), &err)) << url;
    EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to download file: ")) << url << ": " << err;
  }
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"source"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadFileTest, FollowsTheFiveRedirectStatuses) {
  for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other",
                             "307 Temporary Redirect", "308 Permanent Redirect"}) {
    LoopbackServer server([&](const Request& r) {
      if (r.target == "/final") return answer("HTTP/1.1 200 OK", "final body");
      return answer(std::string("HTTP/1.1 ") + status, "moved", "Location: /final\r\n");
    });
    Downloader client(1);
    std::string err;
    ASSERT_TRUE(downloadFile(client, server.url("/start"), dir_.file("f"), &err))
        << status << ": " << err;
    EXPECT_EQ(readFile(dir_.file("f")), "final body") << status;
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/start", "/final"})) << status;
  }
}

// Only the final answer's status line makes the status text.
TEST_F(DownloadFileTest, StatusTextComesFromTheFinalAnswer) {
  LoopbackServer server([](const Request& r) {
    if (r.target == "/final") return answer("HTTP/1.1 404 Gone Fishing", "");
    return answer("HTTP/1.1 301 Over There", "", "Location: /final\r\n");
  });
  Downloader client(1);
  std::string err;
  EXPECT_FALSE(downloadFile(client, server.url("/start"), dir_.file("f"), &err));
  EXPECT_EQ(err, "[!] ERROR: Failed to download file: HTTP status 404 Gone Fishing");
}

// Ten requests in all: nine redirects still arrive, a tenth does not.
TEST_F(DownloadFileTest, StopsAfterTenRequests) {
  for (int redirects : {9, 10}) {
    LoopbackServer server([](const Request& r) {
      int left = std::stoi(r.target.substr(1));
      if (left == 0) return answer("HTTP/1.1 200 OK", "arrived");
      return answer("HTTP/1.1 302 Found", "",
                    "Location: " + rooted(std::to_string(left - 1)) + "\r\n");
    });
    Downloader client(1);
    std::string err;
    bool ok =
        downloadFile(client, server.url(rooted(std::to_string(redirects))), dir_.file("f"), &err);
    EXPECT_EQ(server.requests().size(), 10u) << redirects << " redirects";
    if (redirects == 9) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(readFile(dir_.file("f")), "arrived");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to download file: ")) << err;
      EXPECT_GT(err.size(), std::string("[!] ERROR: Failed to download file: ").size());
      EXPECT_EQ(readFile(dir_.file("f")), "arrived") << "the earlier copy is kept";
    }
  }
}

TEST_F(DownloadFileTest, RedirectToAnotherSchemeFails) {
  writeFile(dir_.file("secret"), "local secret");
  const std::string location = "file://" + dir_.file("secret");
  LoopbackServer server([&](const Request&) {
    return answer("HTTP/1.1 302 Found", "", "Location: " + location + "\r\n");
  });
  Downloader client(1);
  std::string err;
  EXPECT_FALSE(downloadFile(client, server.url("/x"), dir_.file("copy"), &err));
  EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to download file: ")) << err;
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"secret"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadFileTest, StoresAGzipAnswerDecoded) {
  const std::string body = "decoded body\n";
  LoopbackServer server([&](const Request& r) {
    if (r.target == "/broken") {
      return answer("HTTP/1.1 200 OK", "this is not gzip at all", "Content-Encoding: gzip\r\n");
    }
    return answer("HTTP/1.1 200 OK", gzipStored(body), "Content-Encoding: gzip\r\n");
  });
  Downloader client(1);
  std::string err;
  ASSERT_TRUE(downloadFile(client, server.url("/good"), dir_.file("good"), &err)) << err;
  EXPECT_EQ(readFile(dir_.file("good")), body);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_NE(server.requests()[0].head.find("gzip"), std::string::npos) << "gzip is offered:\n"
                                                                       << server.requests()[0].head;

  writeFile(dir_.file("kept"), "kept copy");
  EXPECT_FALSE(downloadFile(client, server.url("/broken"), dir_.file("kept"), &err));
  EXPECT_TRUE(startsWith(err, "[!] ERROR: Failed to write to file: ")) << err;
  EXPECT_EQ(readFile(dir_.file("kept")), "kept copy");
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"good", "kept"}));
}

TEST_F(DownloadFileTest, MissingDirectoryFailsAfterTheRequest) {
  LoopbackServer server([](const Request&) { return answer("HTTP/1.1 200 OK", "body"); });
  Downloader client(1);
  std::string err;
  EXPECT_FALSE(downloadFile(client, server.url("/x"), dir_.file("no/such/dir/x"), &err));
  EXPECT_EQ(err, "[!] ERROR: Failed to create file: No such file or directory");
  EXPECT_EQ(server.requests().size(), 1u);
}

// "?" and "#" keep their meaning; bytes that cannot stand in a request line are
// percent-encoded on the wire.
TEST_F(DownloadFileTest, SendsTheAddressAsGiven) {
  LoopbackServer server([](const Request&) { return answer("HTTP/1.1 200 OK", "ok"); });
  Downloader client(1);
  std::string err;
  ASSERT_TRUE(downloadFile(client, server.url("/dl/a?b=1&c=%41"), dir_.file("q"), &err)) << err;
  ASSERT_TRUE(downloadFile(client, server.url("/dl/page#part"), dir_.file("h"), &err)) << err;
  ASSERT_TRUE(downloadFile(client, server.url("/dl/d\xc3\xa9j\xc3\xa0.txt"), dir_.file("u"), &err))
      << err;
  ASSERT_TRUE(
      downloadFile(client, server.url("/dl/a{b}|c^`d\"e<f>g\\h?x={\"y\"}|"), dir_.file("p"), &err))
      << err;
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/dl/a?b=1&c=%41", "/dl/page", "/dl/d%C3%A9j%C3%A0.txt",
                                      "/dl/a%7Bb%7D|c^%60d%22e%3Cf%3Eg\\h?x={%22y%22}|"}));
}

TEST_F(DownloadFileTest, OneClientKeepsItsConnection) {
  LoopbackServer server([](const Request& r) { return answer("HTTP/1.1 200 OK", r.target); });
  Downloader client(1);
  for (int i = 0; i < 5; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    std::string err;
    ASSERT_TRUE(downloadFile(client, server.url(rooted(name)), dir_.file(name), &err)) << err;
    EXPECT_EQ(readFile(dir_.file(name)), rooted(name));
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1);
}

// The clean-up of what dead runs left takes the names the list gives it to spare
// along, and is done by the time the Downloader is gone.
TEST_F(DownloadFileTest, TidyLeavesTheNamesItIsToSpare) {
  for (const char* name : {".kandrelo-Listed.tmp", ".kandrelo-Dead01.tmp"})
    writeFile(dir_.file(name), "no run holds it");
  {
    Downloader client(1);
    client.tidy(dir_.path(), {".kandrelo-Listed.tmp"});
  }
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{".kandrelo-Listed.tmp"});
}

}  // namespace
