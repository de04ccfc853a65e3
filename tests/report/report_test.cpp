#include "report/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

TEST(Rfc3339Test, KnownAnswers) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {1709164800000, "2024-02-29T00:00:00.000Z"},
      {1799095845720, "2027-01-04T20:50:45.720Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.ms), c.text) << c.ms;
}

RunFacts facts(int status) {
  RunFacts f;
  f.version = "Version: test";
  f.baseUrl = "https://user:secret@example.test/dl/";
  f.directory = "/srv/mirror";
  f.startedMs = 1799095845000;
  f.endedMs = 1799095847250;
  f.status = status;
  return f;
}

// Names come from the list as bytes: whatever they hold, the report stays JSON
// in UTF-8, and the metrics' label stays one quoted value.
TEST(ReportJsonTest, EscapesNamesAsJsonInUtf8) {
  const struct {
    const char* name;
    const char* json;
  } cases[] = {
      {"plain.iso", "\"plain.iso\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\u0009tab\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3(", "\"bad\xef\xbf\xbd\xef\xbf\xbd(\""},
      {"over\xc0\xaflong", "\"over\xef\xbf\xbd\xef\xbf\xbdlong\""},
  };
  for (const auto& c : cases) {
    RunSummary s;
    s.note(Outcome::kFetchFailed, c.name, "[!] ERROR: Failed");
    const std::string json = reportJson(s, facts(0));
    EXPECT_NE(json.find(std::string("{\"name\": ") + c.json + ", \"outcome\": \"fetch_failed\""),
              std::string::npos)
        << hexBytes(c.name, " ") << "\n"
        << json;
  }
}

TEST(ReportJsonTest, HoldsTheRunAndHidesThePassword) {
  RunSummary s;
  s.listPlaced = true;
  s.listBytes = 88;
  s.listChanged = true;
  s.listSigned = s.listVerified = true;
  s.keyId = "0123456789ABCDEF";
  s.trustedComment = "release 7";
  s.note(Outcome::kValid, "a");
  s.note(Outcome::kFetched, "b");
  s.note(Outcome::kFetchFailed, "c", "[!] ERROR: see http://u:pw@host/x");
  s.bytesFetched = 4096;
  s.retries = 2;
  const std::string json = reportJson(s, facts(0));
  for (const char* part : {
           "\"started\": \"2027-01-04T20:50:45.000Z\"",
           "\"ended\": \"2027-01-04T20:50:47.250Z\"",
           "\"duration_seconds\": 2.250",
           "\"base_url\": \"https://user:xxxxx@example.test/dl/\"",
           "\"status\": 0,",
           "\"success\": false,",
           "\"list\": {\"bytes\": 88, \"changed\": true, \"signed\": true, \"key_id\": "
           "\"0123456789ABCDEF\", \"trusted_comment\": \"release 7\"}",
           "\"counts\": {\"valid\": 1, \"fetched\": 1, \"repaired\": 0, \"removed\": 0, "
           "\"kept\": 0, \"fetch_failed\": 1,",
           "\"bytes_fetched\": 4096,",
           "\"retries\": 2,",
           "{\"name\": \"b\", \"outcome\": \"fetched\"}",
           "{\"name\": \"c\", \"outcome\": \"fetch_failed\", \"error\": \"[!] ERROR: see "
           "http://u:xxxxx@host/x\"}",
           "\"entries_left_out\": 0\n}\n",
       }) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  EXPECT_EQ(json.find("secret"), std::string::npos);
  EXPECT_EQ(json.find("\"a\""), std::string::npos) << "a valid entry is only counted";
  EXPECT_NE(reportJson(RunSummary{}, facts(1)).find("\"list\": null,"), std::string::npos);
}

TEST(RunSummaryTest, KeepsTheFirstRecordsAndCountsTheRest) {
  RunSummary s;
  for (size_t i = 0; i < kMostEntryRecords + 5; ++i) {
    s.note(Outcome::kValid, "v");
    s.note(i % 2 ? Outcome::kFetched : Outcome::kRemoveFailed, std::to_string(i));
  }
  EXPECT_EQ(s.entries.size(), kMostEntryRecords);
  EXPECT_EQ(s.entriesLeftOut, 5);
  EXPECT_EQ(s.entries.back().name, std::to_string(kMostEntryRecords - 1));
  EXPECT_EQ(s.count(Outcome::kValid), static_cast<int64_t>(kMostEntryRecords + 5));
  EXPECT_TRUE(s.anyFailed());
}

TEST(RunSucceededTest, OnlyStatusZeroWithNothingFailed) {
  RunSummary clean, failed, kept;
  failed.note(Outcome::kDigestFailed, "x", "e");
  kept.note(Outcome::kKept, "y");
  EXPECT_TRUE(runSucceeded(clean, 0));
  EXPECT_TRUE(runSucceeded(kept, 0));
  EXPECT_FALSE(runSucceeded(failed, 0));
  for (int status : {1, 2, 3, 4, 5, 6}) EXPECT_FALSE(runSucceeded(clean, status)) << status;
}

TEST(SampleValueTest, ReadsTheSampleOfTheMetricNamed) {
  const std::string text =
      "# HELP kandrelo_last_success_timestamp_seconds 12\n"
      "kandrelo_last_success_timestamp_seconds_x{a=\"b\"} 7\n"
      "kandrelo_last_success_timestamp_seconds{directory=\"/a b\"} 1799095845.720\n";
  EXPECT_DOUBLE_EQ(sampleValue(text, "kandrelo_last_success_timestamp_seconds"), 1799095845.720);
  EXPECT_DOUBLE_EQ(sampleValue("m 3\n", "m"), 3);
  EXPECT_DOUBLE_EQ(sampleValue("m{x=\"1\"} 4", "m"), 4);
  for (const char* bad : {"", "m\n", "m nan-ish\n", "m -5\n", "# m 3\n", "mm 3\n"}) {
    EXPECT_EQ(sampleValue(bad, "m"), -1) << bad;
  }
}

TEST(MetricsTextTest, CarriesTheLastSuccessOverAFailedRun) {
  RunSummary clean, failed;
  failed.note(Outcome::kFetchFailed, "x", "e");
  const std::string first = metricsText(clean, facts(0), "");
  const char* kLast = "kandrelo_last_success_timestamp_seconds{directory=\"/srv/mirror\"} ";
  EXPECT_NE(first.find(std::string(kLast) + "1799095847.250\n"), std::string::npos) << first;

  RunFacts later = facts(0);
  later.endedMs += 60000;
  const std::string second = metricsText(failed, later, first);
  EXPECT_NE(second.find(std::string(kLast) + "1799095847.250\n"), std::string::npos) << second;
  EXPECT_NE(second.find("kandrelo_run_timestamp_seconds{directory=\"/srv/mirror\"} 1799095907.250"),
            std::string::npos);
  EXPECT_NE(second.find("kandrelo_files{directory=\"/srv/mirror\",outcome=\"fetch_failed\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metricsText(clean, facts(5), "").find(std::string(kLast) + "0.000\n"),
            std::string::npos);
}

TEST(MetricsTextTest, QuotesTheDirectoryAsALabelValue) {
  RunFacts f = facts(0);
  f.directory = "/m\"ir\\ror\nx\xff";
  const std::string text = metricsText(RunSummary{}, f, "");
  EXPECT_NE(text.find("kandrelo_exit_status{directory=\"/m\\\"ir\\\\ror\\nx\xef\xbf\xbd\"} 0\n"),
            std::string::npos)
      << text;
}

// Each file ends whole or as it was, whatever the others come to.
bool writeOne(const std::string& path, const std::string& text, std::string* err) {
  std::vector<WholeFile> files{{path, text, ""}};
  writeWhole(&files);
  *err = files[0].err;
  return err->empty();
}

TEST(WriteWholeTest, ReplacesTheFileOrLeavesItAndNoTemporaryFile) {
  ScopedTempDir dir;
  std::string err;
  const std::string target = dir.file("report.json");
  writeFile(dir.file(".kandrelo-Dead01.tmp"), "left by a run killed as it wrote");
  ASSERT_TRUE(writeOne(target, "first\n", &err)) << err;
  ASSERT_TRUE(writeOne(target, "second\n", &err)) << err;
  EXPECT_EQ(readFile(target), "second\n");
  EXPECT_EQ(readPrevious(target), "second\n");
  EXPECT_EQ(readPrevious(dir.file("none")), "");

  EXPECT_FALSE(writeOne(dir.file("missing/report.json"), "x", &err));
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_FALSE(writeOne(dir.file("folder"), "x", &err));
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"folder", "report.json"}));
}

TEST(WriteWholeTest, OneFileThatFailsLeavesTheOthersWritten) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  std::vector<WholeFile> files{{dir.file("a.json"), "a", ""},
                               {dir.file("missing/b.prom"), "b", ""},
                               {dir.file("folder"), "c", ""},
                               {dir.file("d.prom"), "d", ""}};
  writeWhole(&files);
  EXPECT_EQ(files[0].err, "");
  EXPECT_NE(files[1].err, "");
  EXPECT_NE(files[2].err, "");
  EXPECT_EQ(files[3].err, "");
  EXPECT_EQ(readFile(dir.file("a.json")), "a");
  EXPECT_EQ(readFile(dir.file("d.prom")), "d");
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"a.json", "d.prom", "folder"}));
}

}  // namespace
