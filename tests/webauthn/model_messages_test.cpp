// Request readers and response bodies of the four endpoints; the error body.
#include <gtest/gtest.h>

#include "qrvJSON.h"
#include "qrvWebAuthn_Classes.h"

namespace qrv {
namespace {

// Returns the EqrvError text thrown by the call, or "<no error>"; exceptions of other types
// propagate.
std::string Message(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EqrvError& e) {
    return e.what();
  }
  return "<no error>";
}

// Member names of a document, in order.
std::vector<std::string> Names(const TqrvJSON& aDoc) {
  std::vector<std::string> names;
  // Only top-level nodes are visited, in document order, so the result shows both the names and
  // their order.
  for (const auto& node : aDoc.Data()) names.push_back(node->Name());
  return names;
}

// Fixed values, so AsJSON can be compared as exact text; ES256 is added before RS256, and the
// written array keeps that order.
TqrvWebAuthn_RegistrationOptions_Response FixedRegistrationOptions() {
  TqrvWebAuthn_RegistrationOptions_Response r;
  r.Rp.Id = "localhost";
  r.Rp.Name = "localhost";
  r.User.Id = "0123456789abcdef0123456789abcdef";
  r.User.Name = "alice";
  r.User.DisplayName = "alice";
  r.Challenge = "c0ffee";
  r.PubKeyCredParams.AddAlgorithm(waunalgES256);
  r.PubKeyCredParams.AddAlgorithm(waunalgRS256);
  r.Timeout = 60000;
  r.Attestation = waunaDirect;
  return r;
}

// The members not set here come from defaults: residentKey and userVerification "preferred",
// requireResidentKey false, no attachment, empty hints and credProps true. rp is written with name
// before id, and each alg is written as a quoted number such as "-7".
TEST(ModelMessages, RegistrationOptionsBodyExactText) {
  auto r = FixedRegistrationOptions();
  EXPECT_EQ(r.AsJSON(),
            "{\"rp\":{\"name\":\"localhost\",\"id\":\"localhost\"},"
            "\"user\":{\"id\":\"0123456789abcdef0123456789abcdef\",\"name\":\"alice\",\"displayName\":\"alice\"},"
            "\"challenge\":\"c0ffee\","
            "\"pubKeyCredParams\":[{\"type\":\"public-key\",\"alg\":\"-7\"},{\"type\":\"public-key\",\"alg\":\"-257\"}],"
            "\"timeout\":60000,\"excludeCredentials\":[],"
            "\"authenticatorSelection\":{\"residentKey\":\"preferred\",\"requireResidentKey\":false,"
            "\"userVerification\":\"preferred\"},"
            "\"attestation\":\"direct\",\"hints\":[],\"extensions\":{\"credProps\":true}}");

  // Attachment only when not "all", as the selection's last member; hints in order.
  r.AuthenticationSelection.AuthenticatorAttachment = waunamPlatform;
  // Setting the attachment to platform makes it appear as the selection's last member.
  r.AuthenticationSelection.ResidentKey = waunrkRequired;
  r.AuthenticationSelection.RequireResidentKey = true;
  r.AuthenticationSelection.UserVerification = waunuvDiscouraged;
  r.Hints = {"security-key", "client-device"};
  r.Extensions.CredProps.Enabled = false;
  const std::string text = r.AsJSON();
  // Searched for rather than compared whole, since only the selection and the tail of the body are
  // checked.
  EXPECT_NE(text.find("\"authenticatorSelection\":{\"residentKey\":\"required\",\"requireResidentKey\":true,"
                      "\"userVerification\":\"discouraged\",\"authenticatorAttachment\":\"platform\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"hints\":[\"security-key\",\"client-device\"],\"extensions\":{\"credProps\":false}}"),
            std::string::npos)
      << text;
  // Writing twice gives the same text.
  EXPECT_EQ(r.AsJSON(), text);
}

// Add stores an algorithm by name, and the name is only turned into a number when AsJSON writes
// it: "es512" becomes -36, and a duplicate is written twice.
TEST(ModelMessages, RegistrationOptionsAlgorithms) {
  auto r = FixedRegistrationOptions();
  r.PubKeyCredParams.Clear();
  r.PubKeyCredParams.Add("es512");
  r.PubKeyCredParams.Add("es512");  // twice stays twice
  EXPECT_NE(r.AsJSON().find("[{\"type\":\"public-key\",\"alg\":\"-36\"},{\"type\":\"public-key\",\"alg\":\"-36\"}]"),
            std::string::npos);
  // Writing fails with "Unknown Algorithm" for the upper-case "ES256", the empty name and
  // "ed25519", so the name lookup in AsJSON matches lower-case names only.
  for (const char* bad : {"ES256", "", "ed25519"}) {
    r.PubKeyCredParams.Clear();
    r.PubKeyCredParams.Add(bad);
    EXPECT_EQ(Message([&] { r.AsJSON(); }), "Unknown Algorithm") << bad;
  }
  r.PubKeyCredParams.Clear();
  // An algorithm added by value fails in the same way when it has no text name.
  r.PubKeyCredParams.AddAlgorithm(waunalgRS1);  // has no text
  EXPECT_EQ(Message([&] { r.AsJSON(); }), "Unknown Algorithm");

  TqrvWebAuthnAlgorithmList list;
  list.Add("ES256");
  // AlgorithmExists matches regardless of case, unlike the lookup AsJSON uses when writing.
  EXPECT_TRUE(list.AlgorithmExists(waunalgES256));  // without regard to case
  EXPECT_FALSE(list.AlgorithmExists(waunalgRS256));
}

TEST(ModelMessages, RegistrationOptionsRequestReader) {
  TqrvWebAuthn_RegistrationOptions_Request empty;
  // An empty object leaves every member at its default.
  empty.ReadJSON("{}");
  EXPECT_EQ(empty.Username, "");
  EXPECT_EQ(empty.UserVerification, waunuvPreferred);
  EXPECT_EQ(empty.Attestation, waunaNone);
  EXPECT_EQ(empty.Attachment, waunamAllSupported);
  EXPECT_EQ(empty.DiscoverableCredential, waunrkPreferred);
  EXPECT_EQ(empty.BackupEligibility, waunbeUndefined);
  EXPECT_TRUE(empty.Algorithms.Empty());
  EXPECT_TRUE(empty.Hints.empty());

  TqrvWebAuthn_RegistrationOptions_Request r;
  // Hints start non-empty to show that ReadJSON replaces the list rather than appending to it.
  r.Hints = {"old"};
  r.ReadJSON(
      "{\"username\":\"bob\",\"user_verification\":\"REQUIRED\",\"attestation\":\"direct\","
      "\"attachment\":\"cross-platform\",\"discoverable_credential\":\"discouraged\","
      "\"algorithms\":[\"rs256\",\"nonsense\",\"es256\"],\"hints\":[\"hybrid\"],\"backup\":\"x\"}");
  EXPECT_EQ(r.Username, "bob");
  EXPECT_EQ(r.UserVerification, waunuvPreferred);  // other letter case reads as preferred
  EXPECT_EQ(r.Attestation, waunaDirect);
  EXPECT_EQ(r.Attachment, waunamCrossPlatform);
  EXPECT_EQ(r.DiscoverableCredential, waunrkDiscouraged);
  EXPECT_EQ(r.Algorithms.Items(), (std::vector<std::string>{"rs256", "nonsense", "es256"}));  // unchecked
  EXPECT_EQ(r.Hints, std::vector<std::string>{"hybrid"});                                      // replaced

  // Not JSON: nothing is read, nothing fails.
  TqrvWebAuthn_RegistrationOptions_Request bad;
  // For text that is not JSON every member keeps its default and nothing throws.
  bad.ReadJSON("username=bob");
  EXPECT_EQ(bad.Username, "");
}

TEST(ModelMessages, AuthenticationOptionsBodyExactText) {
  TqrvWebAuthn_AuthenticationOptions_Response r;
  r.Challenge = "c0ffee";
  r.Timeout = 60000;
  r.RpId = "localhost";
  // Even when empty, allowCredentials and attestationFormats are written as [] and extensions as
  // {}, in a fixed member order.
  EXPECT_EQ(r.AsJSON(),
            "{\"challenge\":\"c0ffee\",\"timeout\":60000,\"rpId\":\"localhost\",\"allowCredentials\":[],"
            "\"userVerification\":\"preferred\",\"hints\":[],\"attestation\":\"none\",\"attestationFormats\":[],"
            "\"extensions\":{}}");

  // Add returns a reference to the new entry, which is filled in place.
  auto& first = r.AllowCredentials.Add();
  first.Id = "Y3JlZDE";
  first._Type = "public-key";
  first.Transports = {"usb", "nfc"};
  auto& second = r.AllowCredentials.Add();
  second.Id = "Y3JlZDI";
  second._Type = "public-key";
  r.AttestationFormats = {"packed"};
  // The second entry has no transports, so that member is left out rather than written as [].
  EXPECT_EQ(r.AsJSON(),
            "{\"challenge\":\"c0ffee\",\"timeout\":60000,\"rpId\":\"localhost\",\"allowCredentials\":["
            "{\"id\":\"Y3JlZDE\",\"type\":\"public-key\",\"transports\":[\"usb\",\"nfc\"]},"
            "{\"id\":\"Y3JlZDI\",\"type\":\"public-key\"}],"
            "\"userVerification\":\"preferred\",\"hints\":[],\"attestation\":\"none\","
            "\"attestationFormats\":[\"packed\"],\"extensions\":{}}");
  // GetCredential compares Id with case, returning the entry's address or nullptr.
  EXPECT_EQ(r.AllowCredentials.GetCredential("Y3JlZDI"), &second);
  EXPECT_EQ(r.AllowCredentials.GetCredential("y3jlzdi"), nullptr);
}

TEST(ModelMessages, VerifyRequestReaders) {
  TqrvWebAuthn_RegistrationVerify_Request reg;
  reg.ReadJSON(
      "{\"id\":\"abc\",\"rawId\":\"abc\",\"type\":\"public-key\",\"authenticatorAttachment\":\"platform\","
      "\"clientExtensionResults\":{\"credProps\":{\"rk\":true}},"
      "\"response\":{\"attestationObject\":\"o\",\"clientDataJSON\":\"c\",\"transports\":[\"internal\",\"hybrid\"],"
      "\"publicKeyAlgorithm\":-257,\"publicKey\":\"pk\",\"authenticatorData\":\"ad\"}}");
  EXPECT_EQ(reg.Id, "abc");
  EXPECT_EQ(reg.RawId, "abc");
  EXPECT_EQ(reg._Type, "public-key");
  EXPECT_EQ(reg.AuthenticatorAttachment, waunamPlatform);
  EXPECT_TRUE(reg.ClientExtensionResults.CredProps.Rk);
  EXPECT_EQ(reg.Response.AttestationObject, "o");
  EXPECT_EQ(reg.Response.ClientDataJSON, "c");
  EXPECT_EQ(reg.Response.Transports, (std::vector<std::string>{"internal", "hybrid"}));
  EXPECT_EQ(reg.Response.PublicKeyAlgorithm, -257);
  EXPECT_EQ(reg.Response.PublicKey, "pk");
  EXPECT_EQ(reg.Response.AuthenticatorData, "ad");

  // "rk" is read only when all three levels are there.
  TqrvWebAuthn_RegistrationVerify_Request partial;
  // Here credProps is missing and response is a string, not an object, so Rk stays false and the
  // response members stay empty.
  partial.ReadJSON("{\"clientExtensionResults\":{\"rk\":true},\"response\":\"x\"}");
  EXPECT_FALSE(partial.ClientExtensionResults.CredProps.Rk);
  EXPECT_EQ(partial.Response.ClientDataJSON, "");

  TqrvWebAuthn_AuthenticationVerify_Request auth;
  auth.ReadJSON(
      "{\"id\":\"i\",\"rawId\":\"r\",\"type\":\"public-key\",\"response\":{\"authenticatorData\":\"ad\","
      "\"signature\":\"sig\",\"userHandle\":\"uh\",\"clientDataJSON\":\"cd\"}}");
  EXPECT_EQ(auth.Id, "i");
  EXPECT_EQ(auth.RawId, "r");
  EXPECT_EQ(auth.Response.AuthenticatorData, "ad");
  EXPECT_EQ(auth.Response.Signature, "sig");
  EXPECT_EQ(auth.Response.UserHandle, "uh");
  EXPECT_EQ(auth.Response.ClientDataJSON, "cd");
  // An absent attestationObject leaves the member empty.
  EXPECT_EQ(auth.Response.AttestationObject, "");

  TqrvWebAuthn_AuthenticationOptions_Request options;
  options.ReadJSON("{\"username\":\"carol\",\"user_verification\":\"required\"}");
  EXPECT_EQ(options.Username, "carol");
  // Lower-case "required" maps to waunuvRequired, unlike "REQUIRED" above.
  EXPECT_EQ(options.UserVerification, waunuvRequired);
}

// The login's verify body is read without building its document; what it
// reads must be what the document gives (the registration body's reader
// still uses the document for the members both share), also for members
// that are objects, nulls, duplicates or cut off.
TEST(ModelMessages, AssertionBodyReadAsTheDocumentReadsIt) {
  struct Case {
    const char* Body;
    const char* UserHandle;
  };
  const Case cases[] = {
      {R"({"id":"i","rawId":"r","type":"public-key","authenticatorAttachment":"cross-platform",)"
       R"("clientExtensionResults":{"credProps":{"rk":true}},"response":{"authenticatorData":"ad",)"
       R"("signature":"s","userHandle":"uh","attestationObject":"ao","clientDataJSON":"cd"}})",
       "uh"},
      {R"({"id":{"nested":[1,2]},"rawId":["r"],"response":{"clientDataJSON":{"a":"b"},"userHandle":null}})", ""},
      {R"({"id":"first","id":"second","response":{"userHandle":{"x":1},"signature":7}})", "{\"x\":1}"},
      {R"({"id":"i","rawId":"r","response":{"authenticatorData":"ad","signature":"s)", ""},
      {R"({"type":true,"authenticatorAttachment":null,"response":"not an object"})", ""},
      {R"({"id":"esc\"aped\\","response":{"userHandle":"u\u0041"}})", "u\\u0041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    TqrvWebAuthn_AuthenticationVerify_Request login;
    login.ReadJSON(c.Body);
    TqrvWebAuthn_RegistrationVerify_Request document;
    // The registration request's reader, built on the document, is the reference for the members
    // both requests share.
    document.ReadJSON(c.Body);
    EXPECT_EQ(login.Id, document.Id);
    EXPECT_EQ(login.RawId, document.RawId);
    EXPECT_EQ(login._Type, document._Type);
    EXPECT_EQ(login.AuthenticatorAttachment, document.AuthenticatorAttachment);
    EXPECT_EQ(login.ClientExtensionResults.CredProps.Rk, document.ClientExtensionResults.CredProps.Rk);
    EXPECT_EQ(login.Response.AuthenticatorData, document.Response.AuthenticatorData);
    EXPECT_EQ(login.Response.AttestationObject, document.Response.AttestationObject);
    EXPECT_EQ(login.Response.ClientDataJSON, document.Response.ClientDataJSON);
    // The registration request has no UserHandle, so it is compared with the expected text
    // instead.
    EXPECT_EQ(login.Response.UserHandle, c.UserHandle);
    // The document is still there for whoever asks for the text.
    EXPECT_EQ(login.AsJSON(), TqrvJSON(c.Body).Text());
  }
}

// Mend: values from requests never change the shape of what is written.
TEST(ModelMessages, CraftedValuesStayOneString) {
  // Each value would break the JSON if written unescaped: object or array text, a quote followed
  // by a new member, a trailing backslash, quotes, a tab.
  const std::vector<std::string> crafted = {
      "{\"a\":1}", "[1,2]", "x\",\"id\":\"y", "ends\\", "quote\"inside", "\"leading quote", "tab\there"};
  for (const std::string& value : crafted) {
    SCOPED_TRACE(value);
    auto r = FixedRegistrationOptions();
    r.User.Name = value;
    r.User.DisplayName = value;
    r.Hints = {value, value};
    // Parsing the written text back checks its shape: the top-level names, the user's names, name
    // being a string and exactly two hints.
    TqrvJSON doc(r.AsJSON());
    EXPECT_EQ(Names(doc), (std::vector<std::string>{"rp", "user", "challenge", "pubKeyCredParams", "timeout",
                                                    "excludeCredentials", "authenticatorSelection", "attestation",
                                                    "hints", "extensions"}));
    auto user = doc.Node("user")->JSONObject();
    EXPECT_EQ(Names(*user), (std::vector<std::string>{"id", "name", "displayName"}));
    EXPECT_EQ(user->Node("name")->JSONType(), qrvJSONString);
    EXPECT_EQ(doc.Node("hints")->Count(), 2);

    TqrvWebAuthn_AuthenticationOptions_Response a;
    a.Challenge = value;
    auto& entry = a.AllowCredentials.Add();
    entry.Id = value;
    entry._Type = value;
    entry.Transports = {value};
    TqrvJSON adoc(a.AsJSON());
    // Nine top-level members, as in the exact text of the authentication options test.
    EXPECT_EQ(adoc.Count(), 9);
    auto allow = adoc.Node("allowCredentials");
    ASSERT_EQ(allow->Count(), 1);
    auto item = allow->Item(0)->JSONObject();
    EXPECT_EQ(Names(*item), (std::vector<std::string>{"id", "type", "transports"}));
    EXPECT_EQ(item->Node("id")->JSONType(), qrvJSONString);
  }
}

// Mend: the error body always parses; only the ready-made message is an object.
TEST(ModelMessages, ErrorBody) {
  TqrvWebAuthn_Response_Error e;
  e.Error = "Invalid Signature.";
  // A plain message is written as a JSON string.
  EXPECT_EQ(e.AsJSON(), "{\"error\":\"Invalid Signature.\"}");

  e.Error = SWebAuthnUsernameRequired;
  // SWebAuthnUsernameRequired is written unquoted, so error holds an object. Read back, it comes
  // out as compact text without the space after the colon.
  EXPECT_EQ(e.AsJSON(), "{\"error\":{\"error\": \"Please enter a username to register.\"}}");
  TqrvWebAuthn_Response_Error back;
  back.ReadJSON(e.AsJSON());
  EXPECT_EQ(back.Error, "{\"error\":\"Please enter a username to register.\"}");

  // Outside text inside a message: one escaped string, read back unchanged.
  const std::vector<std::string> messages = {
      "Invalid AttStmt [{\"sig\":\"AAA\"}] Value. Expected Value {}.",
      "Invalid Attestation Statement Format \",\"verified\":\"ok.",
      "{\"verified\": \"ok\"}",
      "back\\slash and\nnew line"};
  // The third message has exactly the text of SWebAuthnVerifiedOk, yet it is still written as a
  // string, so text that looks like an object is not enough to be written as one.
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    TqrvWebAuthn_Response_Error err;
    err.Error = m;
    TqrvJSON doc(err.AsJSON());
    ASSERT_EQ(doc.Count(), 1);
    EXPECT_EQ(doc.Item(0)->Name(), "error");
    EXPECT_EQ(doc.Item(0)->JSONType(), qrvJSONString);
    TqrvWebAuthn_Response_Error read;
    read.ReadJSON(err.AsJSON());
    EXPECT_EQ(read.Error, m);
  }

  TqrvWebAuthn_Response_Error missing;
  // A body without an "error" member throws instead of leaving Error empty.
  EXPECT_EQ(Message([&] { missing.ReadJSON("{\"message\":\"x\"}"); }), "Missing member \"error\" in the error body.");
  // The exact text of the success constant is pinned, spacing included.
  EXPECT_STREQ(SWebAuthnVerifiedOk, "{\"verified\": \"ok\"}");
}

}  // namespace
}  // namespace qrv
