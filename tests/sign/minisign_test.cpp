/*
 * Checks the parsing and verifying of minisign keys and signatures against fixed known answers. A
 * signature file is parsed first, because its algorithm decides how SignedBytes takes in the
 * message; the message is then fed in pieces, and verify compares key IDs, the signature over the
 * file and the signature over the trusted comment. The helpers turn that path into one string,
 * empty on success, and derive damaged inputs from the good ones, so a test can name the exact
 * reason for a refusal.
 */
#include "sign/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Made once by Debian's minisign 0.11 (keys from "minisign -G -W", signatures from
// "minisign -S" and "minisign -S -l" with -t for the trusted comment) over kMessage.
const char kMessage[] = "d41d8cd98f00b204e9800998ecf8427e  empty.dat\n";
// A whole .pub file: a comment line, then a base64 line holding 42 bytes, which are 2 of
// algorithm, 8 of key ID and 32 of key.
const char kKeyFile[] =
    "untrusted comment: minisign public key 1B9BA88FCAA9EA59\n"
    "RWRZ6qnKj6ibGxxuol8YPFUC7UlabYp+bAE+lAcsF7YfqwBYPR4DIzEL\n";
// Only the base64 line, the other form parsePublicKey takes.
const char kOtherKey[] = "RWSlrF7q6VMBT5808DDNxs5MzYZazVVCTC4nYZHjm0nd0YlZuyi/dCI2";
// Four lines: a comment, 74 bytes in base64 (2 of algorithm, 8 of key ID, 64 of signature), the
// trusted comment, and the 64-byte signature that covers it.
const char kPrehashed[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURZ6qnKj6ibG1yP1Q7apXJXBnkAYOdQ/o6Ph8W2YNclkDcvRv3IuW/"
    "dEi+eTXuoqm6+SqUAfoLlCdJFRmeKtREaGfShLuFgxww=\n"
    "trusted comment: known answer, prehashed\n"
    "DBpM8RIkVlfmFqjSj6jYzKCmSaGRZffHWVDfXr7wuSs4SAM0jZ2XtxhRcGHMn/GkifWM3Y2/ubzBn0qNKPBtBQ==\n";
const char kLegacy[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWRZ6qnKj6ibG5XWmEkXo3Vgux5Gcsy8sx0frROfGnFffgGCpBd68hmKFeIE5am//hi3eo9Kz9E0/"
    "RXChWcTHyNupBX3G17sAQQ=\n"
    "trusted comment: known answer, legacy\n"
    "ywoxczNFvDdEq4bbNIv4GDjFGRJDCxXSd0YGeXl3eBnyuhSYtRs7KvBAo/6Oy0BWpRcs0yYlMQdVsWiFGcY1CA==\n";
// Made over kMessage with the secret key that belongs to kOtherKey.
const char kByOther[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUSlrF7q6VMBT+hrK4Cq2IY1dIxBVTdGHpTwxRa5/hZjh+WFx3WUJD+Zk4yNxa/bK/"
    "nf9d3HEFDTTHpflSNfMaTvOlAQFysvRw4=\n"
    "trusted comment: known answer, other key\n"
    "qX1hbmuHdPXbzA18mAxwwc2PD55X8I085zWdsYl5AxHYVB5GiV3KikEJm2nbmr7k4vfrouLnG43wRZjWF0+YDw==\n";

PublicKey key(std::string_view text = kKeyFile) {
  PublicKey k;
  std::string err;
  // A failure is recorded but does not stop the test; the key is returned all the same.
  EXPECT_TRUE(parsePublicKey(text, &k, &err)) << err;
  return k;
}

// Checks message against the signature file text; "" when it verifies, else why not.
std::string check(std::string_view signatureFile, std::string_view message,
                  const PublicKey& by = key(), size_t piece = 7) {
  Signature sig;
  std::string err;
  if (!parseSignature(signatureFile, &sig, &err)) return "parse: " + err;
  // The parsed algorithm has to be known before the first byte is fed, so the signature is parsed
  // ahead of the message.
  SignedBytes bytes(sig.prehashed);
  // Fed in pieces, as a file is read.
  for (size_t at = 0; at < message.size(); at += piece) {
    // substr cuts the last piece short: the 44 bytes of kMessage in pieces of 7 make six full
    // updates and one of 2. An empty message makes no update at all.
    std::string_view part = message.substr(at, piece);
    if (!bytes.update(part.data(), part.size(), &err)) return "update: " + err;
  }
  return bytes.verify(by, sig, &err) ? "" : err;
}

// Changes the first occurrence only. If the text is absent the expectation fails and replace then
// throws, so a case cannot pass by leaving its input unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

std::string base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the other
    // bits of n. For the two bytes "Ed", n is 0x456400, its six-bit groups are 17, 22, 16 and 0,
    // and the output is "RWQ=", the last group giving way to padding.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// kPrehashed with the algorithm bytes of its second line replaced.
std::string withAlgorithm(std::string_view algorithm) {
  Signature sig;
  std::string err;
  EXPECT_TRUE(parseSignature(kPrehashed, &sig, &err));
  std::string line2(algorithm);
  // The key ID and signature are put back as parsed, so the line keeps its 74 bytes and only the
  // algorithm can be at fault.
  line2.append(reinterpret_cast<const char*>(sig.id.data()), sig.id.size());
  line2.append(reinterpret_cast<const char*>(sig.overFile.data()), sig.overFile.size());
  std::string text = kPrehashed;
  // start is just past the first line feed and end is on the second, which stays in place.
  size_t start = text.find('\n') + 1, end = text.find('\n', start);
  return text.replace(start, end - start, base64(line2));
}

TEST(MinisignKnownAnswer, BothAlgorithmsVerifyWithTheirTrustedComments) {
  EXPECT_EQ(check(kPrehashed, kMessage), "");
  EXPECT_EQ(check(kLegacy, kMessage), "");
  // Fed whole and byte by byte alike.
  EXPECT_EQ(check(kPrehashed, kMessage, key(), 1000), "");
  EXPECT_EQ(check(kLegacy, kMessage, key(), 1), "");
  Signature sig;
  std::string err;
  ASSERT_TRUE(parseSignature(kPrehashed, &sig, &err));
  EXPECT_TRUE(sig.prehashed);
  EXPECT_EQ(sig.trustedComment, "known answer, prehashed");
  // The ID's bytes are read as one number, least significant first: C6 A0 FC 95 0C 4B B1 01 below
  // is 01B14B0C95FCA0C6, printed without its leading zero.
  EXPECT_EQ(keyIdText(sig.id), "1B9BA88FCAA9EA59");
  ASSERT_TRUE(parseSignature(kLegacy, &sig, &err));
  EXPECT_FALSE(sig.prehashed);
  // As minisign names the key in its .pub file's comment.
  EXPECT_EQ(keyIdText(key().id), "1B9BA88FCAA9EA59");
  EXPECT_EQ(keyIdText(key(kOtherKey).id), "4F0153E9EA5EACA5");
  // minisign writes the number with no leading zeros, as "%llX" does.
  EXPECT_EQ(keyIdText(KeyId{0xC6, 0xA0, 0xFC, 0x95, 0x0C, 0x4B, 0xB1, 0x01}), "1B14B0C95FCA0C6");
  // Dropping leading zeros must still leave one digit.
  EXPECT_EQ(keyIdText(KeyId{}), "0");
}

TEST(MinisignKnownAnswer, AnyChangeFailsTheCheckThatCoversIt) {
  const std::string message = kMessage;
  const std::string noMatch = "the signature does not match the file's bytes";
  for (const char* signed_ : {kPrehashed, kLegacy}) {
    SCOPED_TRACE(signed_);
    // A changed letter, an added byte, a missing byte and no bytes at all must each fail with the
    // same words.
    EXPECT_EQ(check(signed_, replaced(message, "empty", "Empty")), noMatch);
    EXPECT_EQ(check(signed_, message + "\n"), noMatch);
    EXPECT_EQ(check(signed_, message.substr(0, message.size() - 1)), noMatch);
    EXPECT_EQ(check(signed_, ""), noMatch);
    // The signature would not verify under this key either; the message shows that the key IDs are
    // compared first.
    EXPECT_EQ(check(signed_, message, key(kOtherKey)),
              "signed by key 1B9BA88FCAA9EA59, not by key 4F0153E9EA5EACA5");
  }
  // The file's bytes and their signature are untouched here, so only the second signature, over
  // the trusted comment, can fail.
  EXPECT_EQ(check(replaced(kPrehashed, "prehashed", "prehashed!"), kMessage),
            "the signature of the trusted comment does not verify");
  EXPECT_EQ(check(replaced(kLegacy, "comment: known", "comment:  known"), kMessage),
            "the signature of the trusted comment does not verify");
  // Another key's signature, its key ID made to be the expected one: the key ID is
  // a name, not a proof.
  Signature other;
  std::string err;
  ASSERT_TRUE(parseSignature(kByOther, &other, &err));
  // Shows that this signature is good under its own key, so the failure below comes from the
  // swapped key alone.
  EXPECT_EQ(check(kByOther, kMessage, key(kOtherKey)), "");
  // Carries the ID that the signature names but the key bytes of kKeyFile, so the ID comparison
  // passes and the signature itself has to fail.
  PublicKey impostor = key(kOtherKey);
  impostor.key = key().key;
  EXPECT_EQ(check(kByOther, kMessage, impostor), noMatch);
  // A legacy signature checked as prehashed, the algorithm bytes turned: both fail.
  EXPECT_EQ(check(withAlgorithm("Ed"), kMessage), noMatch);
}

TEST(MinisignSignatureFile, MalformedFilesAreRefusedSayingWhy) {
  const std::string good = kPrehashed;
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "0 lines, not 4"},
      {"untrusted comment: x\n", "1 line, not 4"},
      {good + "extra\n", "5 lines, not 4"},
      {good + "\n", "5 lines, not 4"},
      {replaced(good, "untrusted comment: ", "comment: "),
       "line 1 is no \"untrusted comment: \" line"},
      {replaced(good, "RURZ6", "RURZ!"), "line 2 is not base64"},
      {replaced(good, "RURZ6", "RU RZ6"), "line 2 is not base64"},
      {replaced(good, "Fgxww=", "Fgxw="), "line 2 is not base64"},
      {replaced(good, "Fgxww=", "Fg"), "line 2 holds 72 bytes, not 74"},
      {withAlgorithm("Ex"),
       "unknown signature algorithm 0x4578, neither \"ED\" (prehashed) "
       "nor \"Ed\" (legacy)"},
      {withAlgorithm("ed"),
       "unknown signature algorithm 0x6564, neither \"ED\" (prehashed) "
       "nor \"Ed\" (legacy)"},
      {replaced(good, "trusted comment: known", "trusted comment:known"),
       "line 3 is no \"trusted comment: \" line"},
      // Bits left over past the last byte: the same bytes spelt another way.
      {replaced(good, "PBtBQ==", "PBtBR=="), "line 4 is not base64"},
      {replaced(good, "PBtBQ==", "PBt"), "line 4 holds 63 bytes, not 64"},
      {good.substr(0, good.size() - 1) + std::string(kMaxSignatureFileBytes, ' ') + "\n",
       "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The "parse: " prefix, added by check, shows that the file was refused before any of the
    // message was fed.
    EXPECT_EQ(check(c.text, kMessage), "parse: " + c.why);
  }
  // Lines ended by CR LF, and a last line without its line feed, read as minisign's.
  std::string crlf;
  // Each line feed becomes CR LF and every other character is copied as it is.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(check(crlf, kMessage), "");
  EXPECT_EQ(check(good.substr(0, good.size() - 1), kMessage), "");
}

TEST(MinisignPublicKey, TakesTheLineOrThePubFile) {
  EXPECT_EQ(key("RWRZ6qnKj6ibGxxuol8YPFUC7UlabYp+bAE+lAcsF7YfqwBYPR4DIzEL").key, key().key);
  // Only the first line ending is turned, so the file mixes CR LF and LF and must still be read.
  EXPECT_EQ(key(replaced(kKeyFile, "\n", "\r\n")).id, key().id);
  // The short keys differ in kind: 27 digits are no whole number of groups of four and so not
  // base64, while 52 digits decode properly but to 39 bytes. The last case has the right 42 bytes,
  // which leaves only its algorithm to refuse.
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"",
       "neither a key's base64 line nor a .pub file (an \"untrusted comment: \" line, then "
       "that line)"},
      {std::string("comment\n") + kOtherKey,
       "neither a key's base64 line nor a .pub file (an "
       "\"untrusted comment: \" line, then that line)"},
      {std::string(kKeyFile) + kOtherKey + "\n",
       "neither a key's base64 line nor a .pub file (an \"untrusted comment: \" line, then "
       "that line)"},
      {"RWRZ6qnKj6ibGxxuol8YPFUC7Ul", "the key's line is not base64"},
      {"RWRZ6qnKj6ibGxxuol8YPFUC7UlabYp+bAE+lAcsF7YfqwBYPR4D",
       "the key's line holds 39 bytes, "
       "not 42"},
      {base64(std::string("Ex") + std::string(40, 'k')),
       "the key's algorithm is 0x4578, not Ed25519 (\"Ed\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PublicKey k;
    std::string err;
    EXPECT_FALSE(parsePublicKey(c.text, &k, &err));
    EXPECT_EQ(err, c.why);
  }
}

TEST(MinisignLegacy, BytesPastTheBoundAreRefusedBeforeTheyAreHeld) {
  // False selects the legacy form, whose signature is over the message itself and not its hash, so
  // the bytes have to be held until verify.
  SignedBytes bytes(false);
  std::string err;
  ASSERT_TRUE(bytes.update("x", 1, &err));
  // With the byte already held, the total is one past the bound. The buffer really holds far less
  // than the length given, so update must refuse on the length alone, before it reads or copies
  // anything.
  EXPECT_FALSE(bytes.update("y", kMaxLegacySignedBytes, &err));
  EXPECT_EQ(err,
            "larger than 1024 MiB, more than a legacy signature (\"Ed\") is checked over; "
            "sign it prehashed, minisign's default");
}

}  // namespace
