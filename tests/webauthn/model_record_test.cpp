// The credential record's JSON (the credential file) and the transports text.
#include <gtest/gtest.h>

#include <functional>

#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {
namespace {

// Runs aCall and returns the what() text of the EqrvError it throws, or "<no error>" if it returns
// normally, so tests can compare exact messages; other exception types pass through to gtest.
std::string Message(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EqrvError& e) {
    return e.what();
  }
  return "<no error>";
}

// AsJSON embeds this key text as a nested JSON object rather than a quoted string, which the
// expected file text below depends on.
const char* kKey = "{\"1\":2,\"3\":-7,\"-1\":1,\"-2\":\"WGFhYQ\",\"-3\":\"WWJiYg\"}";

// SignCount is 4294967295, the largest 32-bit unsigned value, so the round trip shows the counter
// is kept at full width.
TqrvWebAuthn_CredentialRecord SampleRecord() {
  TqrvWebAuthn_CredentialRecord r;
  r.CredentialType = "public-key";
  r.CredentialId = "Y3JlZA";
  r.PublicKey = kKey;
  r.PublicKeyAlgorithm = waunalgES256;
  r.SignCount = 4294967295u;
  r.UVInitialized = true;
  r.Transports = "usb,nfc";
  r.BackupEligible = true;
  r.BackupState = false;
  r.AttestationObject = "o2NmbXQ";
  r.AttestationClientDataJSON = "eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIn0";
  r.UserId = "0123456789abcdef0123456789abcdef";
  r.Username = "alice";
  return r;
}

// Compares all thirteen members one by one; both the ReadJSON round trip and Assign must restore
// every one of them.
void ExpectSame(const TqrvWebAuthn_CredentialRecord& a, const TqrvWebAuthn_CredentialRecord& b) {
  EXPECT_EQ(a.CredentialType, b.CredentialType);
  EXPECT_EQ(a.CredentialId, b.CredentialId);
  EXPECT_EQ(a.PublicKey, b.PublicKey);
  EXPECT_EQ(a.PublicKeyAlgorithm, b.PublicKeyAlgorithm);
  EXPECT_EQ(a.SignCount, b.SignCount);
  EXPECT_EQ(a.UVInitialized, b.UVInitialized);
  EXPECT_EQ(a.Transports, b.Transports);
  EXPECT_EQ(a.BackupEligible, b.BackupEligible);
  EXPECT_EQ(a.BackupState, b.BackupState);
  EXPECT_EQ(a.AttestationObject, b.AttestationObject);
  EXPECT_EQ(a.AttestationClientDataJSON, b.AttestationClientDataJSON);
  EXPECT_EQ(a.UserId, b.UserId);
  EXPECT_EQ(a.Username, b.Username);
}

TEST(ModelRecord, JSONTextAndRoundTrip) {
  auto r = SampleRecord();
  const std::string text = r.AsJSON();
  // The member order is fixed. The Username field is written under the key "UserName", and
  // waunalgES256 is written as the number -7.
  EXPECT_EQ(text,
            "{\"CredentialType\":\"public-key\",\"CredentialId\":\"Y3JlZA\","
            "\"PublicKey\":{\"1\":2,\"3\":-7,\"-1\":1,\"-2\":\"WGFhYQ\",\"-3\":\"WWJiYg\"},"
            "\"PublicKeyAlgorithm\":-7,\"SignCount\":4294967295,\"UVInitialized\":true,\"Transports\":\"usb,nfc\","
            "\"BackupEligible\":true,\"BackupState\":false,\"AttestationObject\":\"o2NmbXQ\","
            "\"AttestationClientDataJSON\":\"eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIn0\","
            "\"UserId\":\"0123456789abcdef0123456789abcdef\",\"UserName\":\"alice\"}");

  TqrvWebAuthn_CredentialRecord back;
  back.ReadJSON(text);
  ExpectSame(back, r);
  EXPECT_EQ(back.SignCount, 4294967295u);
  // The key text read back reads to the same key.
  TqrvWebAuthn_CredentialPublicKey key;
  key.ReadJSON(back.PublicKey);
  EXPECT_EQ(key.Kty, wauncktEC2);
  EXPECT_EQ(key.ECC.XCoordinate, "WGFhYQ");

  // back is reused, so each ReadJSON must overwrite the algorithm left by the previous read rather
  // than keep it.
  for (auto alg : {waunalgES384, waunalgES512, waunalgRS256, waunalgRS384, waunalgRS512, waunalgRS1}) {
    r.PublicKeyAlgorithm = alg;
    back.ReadJSON(r.AsJSON());
    EXPECT_EQ(back.PublicKeyAlgorithm, alg);
  }

  TqrvWebAuthn_CredentialRecord copy;
  copy.Assign(SampleRecord());
  ExpectSame(copy, SampleRecord());
}

TEST(ModelRecord, ReadFailuresAndCounterWidth) {
  const std::string text = SampleRecord().AsJSON();
  // These are the thirteen keys exactly as AsJSON writes them; each loop pass hides one of them.
  const char* members[] = {"CredentialType", "CredentialId", "PublicKey", "PublicKeyAlgorithm", "SignCount",
                           "UVInitialized", "Transports", "BackupEligible", "BackupState", "AttestationObject",
                           "AttestationClientDataJSON", "UserId", "UserName"};
  for (const char* m : members) {
    SCOPED_TRACE(m);
    // Rename the member so that it is missing.
    std::string broken = text;
    // Including the closing quote and colon keeps "PublicKey" from matching the start of
    // "PublicKeyAlgorithm", and keeps a name from matching inside a value.
    const std::string quoted = std::string("\"") + m + "\":";
    // Prefixing the key with x keeps the text valid JSON. The failure therefore comes from the
    // member check and not from parsing.
    broken.replace(broken.find(quoted), quoted.size(), "\"x" + std::string(m) + "\":");
    TqrvWebAuthn_CredentialRecord r;
    EXPECT_EQ(Message([&] { r.ReadJSON(broken); }), std::string("Missing member \"") + m + "\" in the credential record.");
  }
  std::string bad = text;
  // The two characters "-7" just before SignCount are the algorithm value; -47 has no matching
  // enum value, so ReadJSON throws.
  bad.replace(bad.find("-7,\"SignCount\""), 2, "-47");  // ES256K: not listed
  TqrvWebAuthn_CredentialRecord r;
  EXPECT_EQ(Message([&] { r.ReadJSON(bad); }), "Unknown Algorithm");

  // SignCount keeps its low 32 bits.
  std::string wide = text;
  // 4294967298 is 2^32 + 2; after truncation to 32 bits, SignCount reads back as 2.
  wide.replace(wide.find("4294967295"), 10, "4294967298");
  r.ReadJSON(wide);
  EXPECT_EQ(r.SignCount, 2u);
}

// Mend: texts from requests, files or handlers never change the file's shape
// and come back unchanged; UTF-8 survives.
TEST(ModelRecord, CraftedAndUnicodeTextsRoundTrip) {
  // The inputs cover two- and three-byte UTF-8, a quote sequence that would add a UserId member if
  // copied raw, a trailing backslash, JSON-like text, control characters and a literal backslash-u
  // that must not be unescaped.
  const std::vector<std::string> texts = {"Jos\xC3\xA9", "\xE6\xB8\xA1\xE8\xBE\xBA", "a\",\"UserId\":\"evil",
                                          "back\\", "{\"x\":1}", "tab\tline\nend", "x\\u0041"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto r = SampleRecord();
    r.Username = t;
    r.CredentialId = t;
    r.Transports = t;
    r.UserId = t;
    const std::string text = r.AsJSON();
    TqrvJSON doc(text);
    // Exactly 13 members after parsing means no input text added or split a member; UserName
    // staying a string shows its quotes were escaped.
    ASSERT_EQ(doc.Count(), 13);
    EXPECT_EQ(doc.Node("UserName")->JSONType(), qrvJSONString);
    TqrvWebAuthn_CredentialRecord back;
    back.ReadJSON(text);
    ExpectSame(back, r);
  }
  // A key text that tries to close the object early yields one object only.
  auto r = SampleRecord();
  // If inserted verbatim, this text would close PublicKey early and add a second UserName; AsJSON
  // keeps only the first object, {"1":2}.
  r.PublicKey = "{\"1\":2},\"UserName\":\"mallory\"";
  TqrvJSON doc(r.AsJSON());
  EXPECT_EQ(doc.Count(), 13);
  EXPECT_EQ(doc.Node("UserName")->Value(), "alice");
  EXPECT_EQ(doc.Node("PublicKey")->Value(), "{\"1\":2}");
  r.PublicKey = "not json";
  // Key text that does not parse as JSON is written as an empty object, so the file stays valid
  // JSON.
  EXPECT_NE(r.AsJSON().find("\"PublicKey\":{},"), std::string::npos);
}

TEST(ModelRecord, TransportsText) {
  // Each case is checked in both directions, so JoinTransports and SplitTransports must invert
  // each other on these inputs. Items with a blank, comma or quote are wrapped in quotes, with
  // inner quotes doubled, and an empty item becomes "" so it is not lost.
  struct {
    std::vector<std::string> items;
    const char* text;
  } const cases[] = {
      {{}, ""},
      {{"usb"}, "usb"},
      {{"usb", "nfc", "ble"}, "usb,nfc,ble"},
      {{"smart card", "x,y", "say \"hi\""}, "\"smart card\",\"x,y\",\"say \"\"hi\"\"\""},
      {{"hybrid", ""}, "hybrid,\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JoinTransports(c.items), c.text);
    EXPECT_EQ(SplitTransports(c.text), c.items);
  }
  // Commas and blanks outside quotes both separate.
  EXPECT_EQ(SplitTransports("usb, nfc  internal"), (std::vector<std::string>{"usb", "nfc", "internal"}));
}

}  // namespace
}  // namespace qrv
