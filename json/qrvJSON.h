// The JSON document model used for every JSON text the system reads or writes:
// request and response bodies, client data, the credential record file, the
// JSON view of decoded CBOR and the metadata BLOB.
//
// In short
// --------
//   qrv::TqrvJSON doc;                       // empty object document
//   doc.AddPair("challenge", "abc");          // "challenge":"abc"
//   doc.AddPair("timeout", 60000);            // "timeout":60000
//   doc.AddPair("requireResidentKey", false); // "requireResidentKey":false
//   doc.AddArray("excludeCredentials", "");   // "excludeCredentials":[]
//   doc.Text();  // {"challenge":"abc","timeout":60000,"requireResidentKey":false,"excludeCredentials":[]}
//
//   doc.Read(body);                           // never throws
//   if (auto n = doc.Node("username")) use(n->Value());
//   if (auto list = doc.Node("allowCredentials"))
//     for (int i = 0; i < list->Count(); ++i) use(list->Item(i)->Node("id"));
//
// The model in one paragraph
// --------------------------
// A document (`TqrvJSON`) is an ordered list of named nodes (`TqrvObjectJSON`)
// kept in insertion order; that order is the order of writing. A node is a
// scalar (string, number, Boolean, null) or holds a child document (object or
// array). Documents and nodes are shared objects: nodes and child documents
// are handed out as std::shared_ptr (`IqrvObjectJSON`, `IqrvJSON`) and live as
// long as their document or the last holder of a reference, whichever is
// later. A top-level document may live on the stack. No locking inside: a
// document and its nodes are used by one thread at a time.
//
// Strings are kept exactly as they stand in the JSON source: the reader does
// not decode escape sequences (`x\u0041` stays those seven characters), and
// the writer adds none unless `EscapeStrings` is on. Use JSONUnescape() to
// turn a read string value into plain UTF-8 text.
//
// Reading is tolerant and never throws: malformed text leaves the document
// holding whatever members were complete before the fault (possibly none).
// Detect bad input by missing nodes (Node() returns nullptr).
//
// Writing is compact (no spaces, no line breaks), members in insertion order.
//
// Which add call for which value
// ------------------------------
// * AddPair(name, text): the system's OWN text. A text beginning with `{` or
//   `[` is embedded as raw JSON (unquoted), and a text that already begins
//   with `"` is written as it stands. Use it only for JSON the system built
//   itself (a COSE key text, an allow-list entry, a ready-made error value).
// * AddPairString(name, text): any string that came from OUTSIDE (requests,
//   client data, CBOR, files, the metadata service) in the document's raw
//   form, i.e. as the reader delivered it (escape sequences as written).
//   Always written as exactly one JSON string token: valid escape sequences
//   are kept, an unescaped `"`, a backslash that does not start a valid
//   escape (including a trailing lone backslash) and control characters are
//   escaped. Nothing in the value can change the shape of the written JSON.
// * AddPairPlainString(name, text): like AddPairString, but the text is plain
//   (not JSON-escaped) UTF-8, e.g. a decoded CBOR text string: every `"`,
//   `\` and control character is escaped, so a JSON parser of the written
//   text gets back exactly the given text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qrv {

// Node kinds (one byte).
enum TqrvJSONtype : std::uint8_t {
  qrvJSONUndefined = 0,  // no kind yet; writes nothing
  qrvJSONObject = 1,     // holds a child document that is an object
  qrvJSONList = 2,       // holds a child document that is an array
  qrvJSONString = 3,
  qrvJSONNumber = 4,
  qrvJSONBoolean = 5,
  qrvJSONNull = 6,
};

// The tagged value of a node: empty, text, 32-bit integer, 64-bit integer,
// double or Boolean. Everything the reader stores is text (numbers as their
// source text, Booleans as "true"/"false", null as "null").
using TqrvJSONValue =
    std::variant<std::monostate, std::string, std::int32_t, std::int64_t, double, bool>;

class TqrvJSON;
class TqrvObjectJSON;

// Reference-counted handles ("interfaces").
using IqrvJSON = std::shared_ptr<TqrvJSON>;
using IqrvObjectJSON = std::shared_ptr<TqrvObjectJSON>;

// The ordered node list of a document. Lookup by name returns the first node
// whose name equals the text exactly (case-sensitive), in insertion order;
// lookup by index returns nullptr when the index is not below the count.
class TqrvObjectJSONList {
 public:
  using container = std::vector<IqrvObjectJSON>;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  // nullptr when index >= Count(); std::out_of_range when index < 0.
  IqrvObjectJSON Get(int index) const;
  // First node with exactly that name, or nullptr.
  IqrvObjectJSON Find(std::string_view name) const;
  // Position of the first node with that name, or -1.
  int IndexOf(std::string_view name) const;
  void Add(IqrvObjectJSON node) { FItems.push_back(std::move(node)); }
  // Replaces the entry at index; ignored when index is out of range.
  void Put(int index, IqrvObjectJSON node);
  // Drops the nodes, last first.
  void Clear();

  container::const_iterator begin() const { return FItems.begin(); }
  container::const_iterator end() const { return FItems.end(); }

 private:
  container FItems;
};

// A JSON document: an object ({...}) or, with IsArray, an array ([...]).
class TqrvJSON {
 public:
  TqrvJSON() = default;
  // Convenience: a document read from text (same as Read).
  explicit TqrvJSON(std::string_view text) { Read(text); }
  TqrvJSON(const TqrvJSON&) = delete;
  TqrvJSON& operator=(const TqrvJSON&) = delete;
  TqrvJSON(TqrvJSON&&) = default;
  TqrvJSON& operator=(TqrvJSON&&) = default;
  ~TqrvJSON();

  // Clears the document and parses the text into it. Never throws; reports
  // nothing. A text whose very first character is `[` (no white space
  // before it) is read as an array, anything else as an object. Tolerated:
  // `#` comments to end of line, missing commas between members, a comma
  // before the closing bracket, case-insensitive true/false/null, text after
  // the top-level closing bracket (ignored). Names and string values keep
  // their escape sequences as written. Duplicate names are kept.
  void Read(std::string_view text);

  // The compact JSON text of the document: `{}` / `[]` when empty.
  std::string Text() const;

  // --- Adding members -----------------------------------------------------
  // Shared rule of every add: when a member with that name already exists in
  // this document, its value is set to the given value (a Boolean as "true" /
  // "false") and that member is returned; its kind, quoting and child
  // document stay, nothing is appended. Otherwise a new member is appended.
  // Inside an array (the child document of a list node) every add appends a
  // new element in constant time: names are not looked up there (they are
  // not written), so equal names do not collapse.

  // A string member. The system's own text only: a text beginning with `{`
  // or `[` is written unquoted (raw JSON); one beginning with `"` is written
  // as it stands. For outside values use AddPairString/AddPairPlainString.
  IqrvObjectJSON AddPair(std::string_view name, const std::string& value);
  IqrvObjectJSON AddPair(std::string_view name, const char* value);
  IqrvObjectJSON AddPair(std::string_view name, std::string_view value);
  // Number members.
  IqrvObjectJSON AddPair(std::string_view name, std::int32_t value);
  IqrvObjectJSON AddPair(std::string_view name, std::int64_t value);
  IqrvObjectJSON AddPair(std::string_view name, double value);
  // Other integer types (unsigned, long long, ...); stored as a 64-bit
  // integer, or as decimal text when the value does not fit.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, std::int32_t> && !std::is_same_v<T, std::int64_t> &&
             !std::is_same_v<T, char>)
  IqrvObjectJSON AddPair(std::string_view name, T value) {
    if constexpr (std::is_signed_v<T>) {
      return AddPair(name, static_cast<std::int64_t>(value));
    } else {
      if (static_cast<unsigned long long>(value) <= 0x7FFFFFFFFFFFFFFFull)
        return AddPair(name, static_cast<std::int64_t>(value));
      return AddNumberText(name, std::to_string(static_cast<unsigned long long>(value)));
    }
  }
  // A Boolean member, written true/false.
  IqrvObjectJSON AddPair(std::string_view name, bool value);
  // A null member.
  IqrvObjectJSON AddPair(std::string_view name);

  // A string member for a value from outside, given in the document's raw
  // (JSON-escaped) form. Always written as exactly one quoted JSON string:
  // valid escapes are kept; an unescaped `"`, a backslash not starting a
  // valid escape (e.g. a trailing lone one) and control characters are
  // escaped. When the name already exists, that member becomes a quoted
  // string member with this value (its child document is dropped), so even
  // an existing raw member cannot carry the value unquoted.
  IqrvObjectJSON AddPairString(std::string_view name, std::string_view value);
  // As AddPairString for a plain (unescaped) UTF-8 text: `"`, `\` and
  // control characters are escaped, so a JSON parser gets the text back.
  IqrvObjectJSON AddPairPlainString(std::string_view name, std::string_view plain);

  // A number member whose value is given as number text (written as it
  // stands, `,` replaced by `.`). The caller vouches that it is a number.
  IqrvObjectJSON AddNumberText(std::string_view name, std::string_view number);

  // An object member whose child document is read from the JSON text (an
  // empty text gives an empty object). Use the returned node's JSONObject()
  // to add to it.
  IqrvObjectJSON AddObject(std::string_view name, std::string_view json);
  // An array member whose child document is read from the JSON text (an
  // empty text gives an empty array). Add elements to its JSONObject().
  IqrvObjectJSON AddArray(std::string_view name, std::string_view json);

  // --- Access ---------------------------------------------------------------
  // Frees all members.
  void Clear();
  int Count() const { return FData.Count(); }
  // Member by position: nullptr when index >= Count(), std::out_of_range
  // when index < 0.
  IqrvObjectJSON GetItem(int index) const { return FData.Get(index); }
  IqrvObjectJSON Item(int index) const { return FData.Get(index); }
  // First member with exactly that name (case-sensitive), or nullptr.
  IqrvObjectJSON GetNode(std::string_view name) const { return FData.Find(name); }
  IqrvObjectJSON Node(std::string_view name) const { return FData.Find(name); }
  // Replaces the member at the index (ignored when out of range).
  void SetItem(int index, IqrvObjectJSON node) { FData.Put(index, std::move(node)); }
  // Replaces the first member with that name (ignored when there is none).
  void SetNode(std::string_view name, IqrvObjectJSON node);
  // All members in order (for range-for).
  const TqrvObjectJSONList& Data() const { return FData; }

  bool IsArray() const { return FIsArray; }
  void SetIsArray(bool value) { FIsArray = value; }
  // When on, names and string values are escaped as they are added:
  // \b \t \n \f \r, a backslash before `"`, `/` and `\`, and \uXXXX (upper
  // case) for other control characters and every UTF-16 code unit >= 128.
  // Off by default.
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool value) { FEscapeStrings = value; }

 private:
  friend class TqrvObjectJSON;
  friend struct TqrvJSONReader;
  IqrvObjectJSON AddValue(std::string_view name, TqrvJSONValue value, TqrvJSONtype kind);
  void WriteTo(std::string& out) const;

  TqrvObjectJSONList FData;
  bool FIsArray = false;
  bool FEscapeStrings = false;
};

// A member of a document (or an element of an array).
class TqrvObjectJSON {
 public:
  TqrvObjectJSON() = default;
  TqrvObjectJSON(std::string name, TqrvJSONtype type)
      : FName(std::move(name)), FJSONType(type) {}

  // The child document, created empty on first use; creating it turns a node
  // that is not a list node into an object node.
  IqrvJSON JSONObject();
  void SetJSONObject(IqrvJSON doc) { FJSONObject = std::move(doc); }
  // True when a child document exists (does not create one).
  bool HasJSONObject() const { return FJSONObject != nullptr; }

  TqrvJSONtype JSONType() const { return FJSONType; }
  void SetJSONType(TqrvJSONtype type) { FJSONType = type; }

  // Children, through JSONObject(): asking a scalar node for a child turns
  // it into an (empty) object node.
  IqrvObjectJSON GetNode(std::string_view name) { return JSONObject()->GetNode(name); }
  IqrvObjectJSON Node(std::string_view name) { return JSONObject()->GetNode(name); }
  void SetNode(std::string_view name, IqrvObjectJSON node) {
    JSONObject()->SetNode(name, std::move(node));
  }
  IqrvObjectJSON GetItem(int index) { return JSONObject()->GetItem(index); }
  IqrvObjectJSON Item(int index) { return JSONObject()->GetItem(index); }
  void SetItem(int index, IqrvObjectJSON node) {
    JSONObject()->SetItem(index, std::move(node));
  }

  // The value as text: for an object node the child document's Text; for a
  // list node the child's Text as an array (`[...]`; sets the child's
  // IsArray); otherwise the stored value (text as stored, integers in
  // decimal, a double in %.15g form, a Boolean as true/false, empty "").
  // String values are raw: escape sequences as in the source.
  std::string Value() const;
  // The stored tagged value as it is.
  const TqrvJSONValue& RawValue() const { return FValue; }
  void SetValue(TqrvJSONValue value) { FValue = std::move(value); }
  // Value() converted to an integer/double/Boolean; `def` when the value is
  // not entirely a number in range (or not true/false).
  std::int64_t ValueAsInt64(std::int64_t def = 0) const;
  std::int32_t ValueAsInteger(std::int32_t def = 0) const;
  double ValueAsDouble(double def = 0) const;
  bool ValueAsBoolean(bool def = false) const;
  // Value() with JSON escape sequences decoded (see JSONUnescape).
  std::string ValueUnescaped() const;

  // Number of children; 0 when there is no child document (none is created).
  int Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }

  // False for a string added through AddPair whose text begins with `{` or
  // `[`: it is written as raw JSON.
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool value) { FQuoted = value; }

  // Drops the child document.
  void Clear() { FJSONObject.reset(); }

 private:
  friend class TqrvJSON;
  friend struct TqrvJSONReader;
  void WriteTo(std::string& out, bool arrayContext) const;

  std::string FName;
  TqrvJSONtype FJSONType = qrvJSONUndefined;
  TqrvJSONValue FValue;
  IqrvJSON FJSONObject;
  bool FQuoted = true;
};

// A document read by the same reader as TqrvJSON::Read, without building the
// node tree: every member as views into the text, in the order of the text
// (a container's members follow it). For readers that only look members up
// and take scalar values (request bodies, client data), it gives what
// TqrvJSON's Node() and Value() give for those members, with no allocation
// per member. The text must outlive the view.
class TqrvJSONView {
 public:
  struct TMember {
    std::string_view Name;   // raw, as in the text
    std::string_view Value;  // raw string, number text, "true"/"false"/"null"; empty for a container
    int Parent;              // index of the containing member, kRoot at the top level
    TqrvJSONtype Type;
  };
  static constexpr int kRoot = -1;

  TqrvJSONView() = default;
  explicit TqrvJSONView(std::string_view text) { Read(text); }
  // Clears the view and reads the text (never throws; see TqrvJSON::Read).
  void Read(std::string_view text);

  bool IsArray() const { return FIsArray; }
  // The first member of the container (kRoot: the top level) with exactly
  // that name, or nullptr.
  const TMember* Node(int aParent, std::string_view aName) const;
  const TMember* Node(std::string_view aName) const { return Node(kRoot, aName); }
  // The index of a member (its handle as a parent), -1 for nullptr.
  int IndexOf(const TMember* aMember) const;
  // As TqrvObjectJSON::ValueAsBoolean.
  static bool ValueAsBoolean(const TMember& aMember, bool aDefault = false);
  const std::vector<TMember>& Members() const { return FMembers; }

 private:
  friend struct TqrvJSONViewReader;
  std::vector<TMember> FMembers;
  bool FIsArray = false;
};

// --- String helpers ----------------------------------------------------------

// Makes raw (JSON-escaped) text safe to stand between two double quotes:
// valid escape sequences (\" \\ \/ \b \f \n \r \t \uXXXX) are kept; an
// unescaped `"` becomes \", any other backslash becomes \\, control
// characters (< 0x20) become \uXXXX. Idempotent; a no-op on well-formed text.
std::string JSONSafeString(std::string_view raw);

// Escapes plain UTF-8 text for use between double quotes: `"` and `\` get a
// backslash, \b \f \n \r \t, other control characters \u00XX. Bytes >= 0x80
// pass unchanged.
std::string JSONEscapePlain(std::string_view plain);

// The escaping of the EscapeStrings option (see TqrvJSON::SetEscapeStrings);
// input is UTF-8 (a byte that is not valid UTF-8 counts as the code unit of
// its value), output is ASCII.
std::string JSONEscapeStrings(std::string_view text);

// Decodes the escape sequences of a raw string value into UTF-8 (surrogate
// pairs joined; a lone surrogate becomes U+FFFD). Never throws: an invalid
// escape is kept as written.
std::string JSONUnescape(std::string_view raw);

// Appends the UTF-8 encoding of one code point.
void AppendUtf8(std::string& out, std::uint32_t codePoint);

}  // namespace qrv
