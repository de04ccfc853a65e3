/*
 * Pins down the text that describes an HTTP status. statusTextFor joins the code with the phrase
 * the server sent, or with the standard phrase when none came, and reasonPhrase gives that
 * standard phrase for a code alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "net/http.h"

namespace {

TEST(StatusTextForTest, KeepsTheSentPhraseOrFallsBackToTheStandardOne) {
  struct Case {
    std::string_view statusLine;
    long status;
    std::string_view text;
  };
  // Only the line end is removed from a sent phrase: a trailing space and doubled inner spaces
  // stay, and a colon is plain text. A single space after the code, as in "HTTP/1.1 403 \r\n",
  // does not count as a phrase. With an empty status line the text comes from the numeric status
  // alone.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404 Gone Fishing\r\n", 404, "404 Gone Fishing"},
      {"HTTP/1.1 404 Gone Fishing \r\n", 404, "404 Gone Fishing "},
      {"HTTP/1.1 500 Internal  Server Error\r\n", 500, "500 Internal  Server Error"},
      {"HTTP/1.0 200 OK", 200, "200 OK"},
      {"HTTP/1.0 200 OK\n", 200, "200 OK"},
      {"HTTP/1.1 503 Down: back at 10:00\r\n", 503, "503 Down: back at 10:00"},
      // HTTP/2 carries no reason phrase.
      {"HTTP/2 404 \r\n", 404, "404 Not Found"},
      {"HTTP/2 404\r\n", 404, "404 Not Found"},
      {"HTTP/2 410 \r\n", 410, "410 Gone"},
      {"HTTP/1.1 403 \r\n", 403, "403 Forbidden"},
      {"", 502, "502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusTextFor(c.statusLine, c.status), c.text) << "status line " << c.statusLine;
  }
}

TEST(ReasonPhraseTest, KnowsTheStandardPhrases) {
  struct Case {
    long status;
    std::string_view phrase;
  };
  // An unknown code gives an empty phrase, not one borrowed from its class: 299 does not become
  // "OK". Negative values are accepted and give the same empty result.
  const Case cases[] = {
      {200, "OK"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      // Unassigned codes have no phrase.
      {0, ""},
      {299, ""},
      {306, ""},
      {499, ""},
      {999, ""},
      {-404, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonPhrase(c.status), c.phrase) << "status " << c.status;
}

}  // namespace
