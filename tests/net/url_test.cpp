#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlTest, EncodesForTheWireWhatARequestLineCannotCarry) {
  struct Case {
    std::string url;
    std::string wire;
  };
  const Case cases[] = {
      {"http://h/dl/a b", "http://h/dl/a%20b"},
      {"http://h/dl/\xc3\xa9t\xc3\xa9", "http://h/dl/%C3%A9t%C3%A9"},
      {"http://h/dl/\x01\x7f", "http://h/dl/%01%7F"},
      {"http://h/dl/\"<>`{}'", "http://h/dl/%22%3C%3E%60%7B%7D'"},
      // The query has its own set: ' is escaped there, ` { } are not.
      {"http://h/dl/x?\"<>`{}'", "http://h/dl/x?%22%3C%3E`{}%27"},
      {"http://h/dl/x#{'", "http://h/dl/x#{%27"},
      // What already means something stays as written.
      {"http://h/dl/%41%zz\\./", "http://h/dl/%41%zz\\./"},
      {"http://user:p@ss@h:8080/dl/", "http://user:p@ss@h:8080/dl/"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeForWire(c.url), c.wire) << c.url;
}

TEST(UrlTest, SpeaksHttpAndHttpsOnly) {
  struct Case {
    std::string url;
    bool ok;
    std::string err;
  };
  const Case cases[] = {
      {"http://h/dl/", true, ""},
      {"HTTPS://h/dl/", true, ""},
      {"ftp://h/dl/", false, "unsupported protocol scheme \"ftp\""},
      // Read as a URL, "localhost:8080/x/" has the scheme "localhost".
      {"localhost:8080/x/", false, "unsupported protocol scheme \"localhost\""},
      {"/dl/", false, "unsupported protocol scheme \"\""},
      {"", false, "unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(checkScheme(c.url, &err), c.ok) << c.url;
    EXPECT_EQ(err, c.err) << c.url;
  }
  EXPECT_TRUE(isHttps("HtTpS://h/"));
  EXPECT_FALSE(isHttps("http://h/"));
  EXPECT_FALSE(isHttps("https:/h/"));
}

}  // namespace
