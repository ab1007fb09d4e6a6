/*
 * Implements the JSON document model: a recursive-descent reader, string escaping and unescaping
 * helpers, the compact writer, and the add and access calls of the node tree. TqrvJSONReaderOf
 * walks the text and reports each member to a sink. TqrvJSONReader turns those reports into shared
 * TqrvObjectJSON nodes, and TqrvJSONViewReader records them as string views in a flat TqrvJSONView
 * vector. Each container handle the sink returns becomes the parent of the members read after it.
 * Writing runs from TqrvJSON::WriteTo through each node's WriteTo and recurses into child
 * documents. Adds go through AddValue or PutSafeString, which look a name up in an object but
 * append without a lookup in an array.
 */
#include "qrvJSON.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "qrvBase.h"

namespace qrv {

namespace {

// Nesting deeper than this is treated as malformed input: it keeps the
// recursive reader (and the recursive writer and destructors of the tree)
// far from the end of the stack whatever the input.
constexpr int kMaxDepth = 256;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendU4(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The %.15g format keeps 15 significant digits: 0.1 gives "0.1" and 1e20 gives "1e+20". The C
// library formats numbers by the current locale, which may use a comma as the decimal separator,
// so any comma is turned into the point JSON needs.
std::string DoubleText(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no NaN or infinity
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  std::string s(buf);
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

// Gives the text form of each alternative; an empty variant gives "", which WriteTo turns into
// null for numbers and Booleans.
std::string VariantText(const TqrvJSONValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return DoubleText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// A byte that does not start a valid sequence yields its own value.
std::uint32_t NextCodePoint(std::string_view s, std::size_t& i) {
  // ASCII bytes are returned at once; a lead byte's high bits then fix the sequence length
  // (110xxxxx two, 1110xxxx three, 11110xxx four) and its payload bits.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  // An invalid lead byte, or a sequence cut off by the end of the text, falls back to one byte
  // read as its own value.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Every following byte must have the form 10xxxxxx; on the first that does not, only the lead
    // byte is consumed, so the next call starts at the byte that broke the sequence.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates; e.g. C0 80 decodes to 0,
  // which is below kMin[2] = 0x80, so 0xC0 is returned and i advances by one.
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return b0;
  }
  i += len;
  return cp;
}


std::string IndexError(int index) { return Format("List index out of bounds (%d)", index); }

}  // namespace

// Chooses one to four bytes by range; e.g. U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. Values from 0x10000 take four bytes.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// --- String helpers ----------------------------------------------------------

std::string JSONSafeString(std::string_view raw) {
  // Most texts (base64url above all) hold nothing to escape: copied whole.
  std::size_t clean = 0;
  // Finds the first byte that could need work (a backslash, a quote or a control character);
  // everything before it is copied unchanged.
  while (clean < raw.size() && raw[clean] != '\\' && raw[clean] != '"' &&
         static_cast<unsigned char>(raw[clean]) >= 0x20)
    ++clean;
  if (clean == raw.size()) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + 8);
  out.append(raw.substr(0, clean));
  const std::size_t n = raw.size();
  for (std::size_t i = clean; i < n;) {
    const char c = raw[i];
    if (c == '\\') {
      if (i + 1 < n) {
        const char d = raw[i + 1];
        // A valid two-character escape is copied as a pair, so its second character is not looked
        // at again; this keeps `\\"` as an escaped backslash followed by a bare quote that is then
        // escaped.
        if (d == '"' || d == '\\' || d == '/' || d == 'b' || d == 'f' || d == 'n' || d == 'r' ||
            d == 't') {
          out.append(raw.substr(i, 2));
          i += 2;
          continue;
        }
        if (d == 'u' && i + 5 < n && IsHex(raw[i + 2]) && IsHex(raw[i + 3]) &&
            IsHex(raw[i + 4]) && IsHex(raw[i + 5])) {
          out.append(raw.substr(i, 6));
          i += 6;
          continue;
        }
      }
      // Any other backslash is doubled: `a\q` becomes `a\\q`, and a trailing lone backslash
      // becomes `\\`, so the closing quote written after the text cannot be escaped by it.
      out += "\\\\";
      ++i;
    } else if (c == '"') {
      out += "\\\"";
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      AppendU4(out, static_cast<unsigned char>(c));
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Unlike JSONSafeString, nothing in the input counts as an escape: the two characters `\n` become
// `\\n`, while a real newline byte becomes `\n`.
std::string JSONEscapePlain(std::string_view plain) {
  std::string out;
  out.reserve(plain.size() + 8);
  for (const char c : plain) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          AppendU4(out, static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out;
}

std::string JSONEscapeStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = NextCodePoint(text, i);
    switch (cp) {
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      case '"':
      case '/':
      case '\\':
        out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        if (cp < 32) {
          AppendU4(out, cp);
        } else if (cp < 128) {
          out += static_cast<char>(cp);
        } else if (cp >= 0x10000) {
          const std::uint32_t v = cp - 0x10000;
          AppendU4(out, 0xD800 + (v >> 10));
          AppendU4(out, 0xDC00 + (v & 0x3FF));
        } else {
          AppendU4(out, cp);
        }
    }
  }
  return out;
}

std::string JSONUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const std::size_t n = raw.size();
  // Parses the four hex digits at `at` into v; it returns false when fewer than four characters
  // remain or one is not hex, and then the escape is kept as written.
  auto hex4 = [&](std::size_t at, std::uint32_t& v) {
    if (at + 4 > n) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = raw[k];
      if (!IsHex(c)) return false;
      // `c | 0x20` lower-cases a hex letter, so 'A' and 'a' both give 10.
      v = v * 16 + static_cast<std::uint32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  };
  for (std::size_t i = 0; i < n;) {
    const char c = raw[i];
    // Ordinary characters, and a backslash that is the last character, are copied unchanged.
    if (c != '\\' || i + 1 >= n) {
      out += c;
      ++i;
      continue;
    }
    const char d = raw[i + 1];
    switch (d) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      default: break;
    }
    std::uint32_t u = 0;
    if (d == 'u' && hex4(i + 2, u)) {
      i += 6;
      if (u >= 0xD800 && u <= 0xDBFF) {
        std::uint32_t lo = 0;
        if (i + 1 < n && raw[i] == '\\' && raw[i + 1] == 'u' && hex4(i + 2, lo) &&
            lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 6;
          AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        } else {
          // A high surrogate with no low one becomes U+FFFD; whatever follows is decoded normally
          // on the next pass.
          AppendUtf8(out, 0xFFFD);
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        AppendUtf8(out, 0xFFFD);
      } else {
        AppendUtf8(out, u);
      }
      continue;
    }
    // Not a valid escape: keep as written.
    out += c;
    ++i;
  }
  return out;
}

// --- TqrvObjectJSONList ------------------------------------------------------

IqrvObjectJSON TqrvObjectJSONList::Get(int index) const {
  // Negative indexes throw, but indexes at or past the end give nullptr, so callers can loop until
  // a null item.
  if (index < 0) throw std::out_of_range(IndexError(index));
  if (index >= Count()) return nullptr;
  return FItems[static_cast<std::size_t>(index)];
}

IqrvObjectJSON TqrvObjectJSONList::Find(std::string_view name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : FItems[static_cast<std::size_t>(i)];
}

int TqrvObjectJSONList::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] && FItems[i]->Name() == name) return static_cast<int>(i);
  return -1;
}

void TqrvObjectJSONList::Put(int index, IqrvObjectJSON node) {
  // Out-of-range indexes are ignored silently; Put never grows the list.
  if (index < 0 || index >= Count()) return;
  FItems[static_cast<std::size_t>(index)] = std::move(node);
}

void TqrvObjectJSONList::Clear() {
  while (!FItems.empty()) FItems.pop_back();
}

// --- Reader ------------------------------------------------------------------

// The one reader of both forms: the node tree (TqrvJSON) and the flat view
// (TqrvJSONView). The sink receives each member as the reader meets it:
// Scalar(parent, name, kind, value) and Container(parent, name, isList),
// which returns the handle of the container for its own members. Names and
// values are views into the text (a Boolean or null as its canonical word).
template <class TSink>
struct TqrvJSONReaderOf {
  using THandle = typename TSink::THandle;
  // The sink receives every member; its THandle identifies the container that new members go into.
  TSink& sink;
  std::string_view s;
  // Byte offset of the next character to read; on a failed object or array it is reset to that
  // container's opening bracket.
  std::size_t pos = 0;
  // Current nesting of objects and arrays, compared with kMaxDepth before each container is
  // entered.
  int depth = 0;

  bool AtEnd() const { return pos >= s.size(); }

  // A `#` comment runs to the newline, and the newline itself is skipped on the next loop pass.
  void SkipWhite() {
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
        ++pos;
      } else if (c == '#') {
        while (pos < s.size() && s[pos] != '\n') ++pos;
      } else {
        break;
      }
    }
  }

  // At the opening quote. The value is the raw text between the quotes.
  bool ParseString(std::string_view& out) {
    // start is the first byte after the opening quote. The memchr fast path applies only when no
    // backslash comes before the next quote; if no quote follows at all, the slow loop runs to the
    // end and fails.
    const std::size_t start = ++pos;
    // Most strings hold no backslash: their end is the next quote.
    if (const void* quote = std::memchr(s.data() + pos, '"', s.size() - pos)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - s.data());
      if (!std::memchr(s.data() + pos, '\\', end - pos)) {
        out = s.substr(start, end - start);
        pos = end + 1;
        return true;
      }
    }
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '\\') {
        if (pos + 1 < s.size() && s[pos + 1] == 'u') {
          if (pos + 6 > s.size()) return false;
          pos += 6;
        } else {
          pos += 2;
        }
      } else if (c == '"') {
        // A quote not preceded by a backslash ends the string; the returned view excludes both
        // quotes.
        if (s[pos - 1] != '\\') {
          out = s.substr(start, pos - start);
          ++pos;
          return true;
        }
        // A quote right after an escaped backslash: it closes the string
        // only when a structural character follows.
        if (pos + 1 < s.size() && (s[pos + 1] == '}' || s[pos + 1] == ']' || s[pos + 1] == ',')) {
          out = s.substr(start, pos - start);
          ++pos;
          return true;
        }
        pos += 2;
      } else {
        ++pos;
      }
    }
    return false;
  }

  // Called only when s[pos] is a sign or a digit. It accepts an optional `+` or `-`, at least one
  // digit, an optional fraction with digits and an optional exponent; "-12.5e+3" is taken whole,
  // while "1." and "1e" fail.
  bool ParseNumber(std::string_view& out) {
    const std::size_t start = pos;
    if (s[pos] == '+' || s[pos] == '-') ++pos;
    auto digits = [&] {
      const std::size_t from = pos;
      while (pos < s.size() && IsDigit(s[pos])) ++pos;
      return pos > from;
    };
    if (!digits()) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      if (!digits()) return false;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (!digits()) return false;
    }
    out = s.substr(start, pos - start);
    return true;
  }

  // `| 0x20` lower-cases letters, so "TRUE" and "True" match "true". pos advances even on a
  // mismatch, but the caller then fails anyway.
  bool ParseWord(std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    bool same = true;
    for (std::size_t k = 0; k < word.size(); ++k)
      if ((s[pos + k] | 0x20) != word[k]) same = false;
    pos += word.size();
    return same;
  }

  // name is empty for array elements. The sink receives views into s, never copies.
  bool ParseValue(THandle doc, std::string_view name) {
    if (AtEnd()) return false;
    const char c = s[pos];
    std::string_view text;
    switch (c) {
      case '"':
        if (!ParseString(text)) return false;
        sink.Scalar(doc, name, qrvJSONString, text);
        return true;
      case 't':
      case 'T':
        if (!ParseWord("true")) return false;
        sink.Scalar(doc, name, qrvJSONBoolean, "true");
        return true;
      case 'f':
      case 'F':
        if (!ParseWord("false")) return false;
        sink.Scalar(doc, name, qrvJSONBoolean, "false");
        return true;
      case 'n':
      case 'N':
        if (!ParseWord("null")) return false;
        sink.Scalar(doc, name, qrvJSONNull, "null");
        return true;
      case '{':
      case '[': {
        if (depth >= kMaxDepth) return false;
        const bool isList = c == '[';
        // The container is given to the sink before its members are read, so a failure inside it
        // leaves the container in place holding the members completed so far.
        THandle child = sink.Container(doc, name, isList);
        ++depth;
        const bool ok = isList ? ParseArray(child) : ParseObject(child);
        --depth;
        return ok;
      }
      default:
        if (c == '+' || c == '-' || IsDigit(c)) {
          if (!ParseNumber(text)) return false;
          sink.Scalar(doc, name, qrvJSONNumber, text);
          return true;
        }
        return false;
    }
  }

  // At `{`.
  bool ParseObject(THandle doc) {
    // Names must be quoted strings. On any fault pos returns to the opening brace and false
    // propagates up, while members already given to the sink stay.
    const std::size_t start = pos;
    ++pos;
    std::string_view name;
    for (;;) {
      SkipWhite();
      if (AtEnd()) break;
      if (s[pos] == '}') {
        ++pos;
        return true;
      }
      if (s[pos] != '"' || !ParseString(name)) break;
      SkipWhite();
      if (AtEnd() || s[pos] != ':') break;
      ++pos;
      SkipWhite();
      if (!ParseValue(doc, name)) break;
      SkipWhite();
      // The comma is optional: `{"a":1 "b":2}` reads both members, and `{"a":1,}` ends cleanly
      // because the next pass sees the brace.
      if (!AtEnd() && s[pos] == ',') ++pos;
    }
    pos = start;
    return false;
  }

  // At `[`.
  bool ParseArray(THandle doc) {
    const std::size_t start = pos;
    ++pos;
    for (;;) {
      SkipWhite();
      if (AtEnd()) break;
      if (s[pos] == ']') {
        ++pos;
        return true;
      }
      if (!ParseValue(doc, std::string_view())) break;
      SkipWhite();
      // Same optional comma as in objects, so `[1 2,]` gives two elements.
      if (!AtEnd() && s[pos] == ',') ++pos;
    }
    pos = start;
    return false;
  }

  // The top level, as TqrvJSON::Read describes it.
  void ParseDocument(THandle root, bool& isArray) {
    // The results of ParseArray and ParseObject are not checked, so partial members remain, and
    // nothing checks the text after the top-level container. A text that does not start with `{`
    // after white space gives an empty object.
    isArray = false;
    if (s.empty()) return;
    if (s.front() == '[') {
      isArray = true;
      ParseArray(root);
      return;
    }
    SkipWhite();
    if (!AtEnd() && s[pos] == '{') ParseObject(root);
  }
};

// Builds the node tree.
struct TqrvJSONReader {
  using THandle = TqrvJSON*;

  // Every scalar is stored as a copy of its source text, so numbers stay text until a ValueAs call
  // converts them.
  static void Scalar(TqrvJSON* doc, std::string_view name, TqrvJSONtype kind, std::string_view value) {
    auto node = std::make_shared<TqrvObjectJSON>(std::string(name), kind);
    node->FValue = std::string(value);
    doc->FData.Add(std::move(node));
  }
  // The node in doc's list owns the child document, so the raw pointer returned as the handle
  // stays valid while the tree is built.
  static TqrvJSON* Container(TqrvJSON* doc, std::string_view name, bool isList) {
    auto node = std::make_shared<TqrvObjectJSON>(std::string(name), isList ? qrvJSONList : qrvJSONObject);
    IqrvJSON child = node->JSONObject();
    child->FIsArray = isList;
    doc->FData.Add(std::move(node));
    return child.get();
  }
};

// --- TqrvJSONView ------------------------------------------------------------

struct TqrvJSONViewReader {
  using THandle = int;
  TqrvJSONView& view;

  // Stores views into the text, so the text must outlive the view.
  void Scalar(int parent, std::string_view name, TqrvJSONtype kind, std::string_view value) {
    view.FMembers.push_back({name, value, parent, kind});
  }
  // The handle is the member's index, not a pointer, so it stays valid when later push_back calls
  // reallocate the vector.
  int Container(int parent, std::string_view name, bool isList) {
    view.FMembers.push_back({name, std::string_view(), parent, isList ? qrvJSONList : qrvJSONObject});
    return static_cast<int>(view.FMembers.size()) - 1;
  }
};

void TqrvJSONView::Read(std::string_view text) {
  FMembers.clear();
  // Request bodies and client data have a dozen members or so: one
  // allocation instead of one per doubling.
  FMembers.reserve(16);
  TqrvJSONViewReader sink{*this};
  TqrvJSONReaderOf<TqrvJSONViewReader> r{sink, text};
  // kRoot (-1) is the parent handle of the top-level members.
  r.ParseDocument(kRoot, FIsArray);
}

const TqrvJSONView::TMember* TqrvJSONView::Node(int aParent, std::string_view aName) const {
  // Members follow their container, so the search starts behind it.
  for (std::size_t i = static_cast<std::size_t>(aParent + 1); i < FMembers.size(); ++i)
    if (FMembers[i].Parent == aParent && FMembers[i].Name == aName) return &FMembers[i];
  return nullptr;
}

// Pointer difference from the start of FMembers, so aMember must point into this view's own
// vector.
int TqrvJSONView::IndexOf(const TMember* aMember) const {
  return aMember ? static_cast<int>(aMember - FMembers.data()) : -1;
}

bool TqrvJSONView::ValueAsBoolean(const TMember& aMember, bool aDefault) {
  // Compares the raw value only, so a string member whose raw text is exactly true also counts as
  // true.
  if (aMember.Type == qrvJSONObject || aMember.Type == qrvJSONList) return aDefault;
  if (aMember.Value == "true") return true;
  if (aMember.Value == "false") return false;
  return aDefault;
}

// --- TqrvJSON ----------------------------------------------------------------

TqrvJSON::~TqrvJSON() { FData.Clear(); }

// FEscapeStrings is not reset, and the reader applies no escaping, so read names and values stay
// raw.
void TqrvJSON::Read(std::string_view text) {
  Clear();
  FIsArray = false;
  TqrvJSONReader sink;
  TqrvJSONReaderOf<TqrvJSONReader> r{sink, text};
  r.ParseDocument(this, FIsArray);
}

void TqrvJSON::WriteTo(std::string& out) const {
  if (FData.Empty()) {
    out += FIsArray ? "[]" : "{}";
    return;
  }
  out += FIsArray ? '[' : '{';
  bool first = true;
  for (const auto& node : FData) {
    if (!node) continue;
    // mark is taken before the comma and before after it; if the node writes nothing, cutting back
    // to mark drops the comma as well.
    const std::size_t mark = out.size();
    if (!first) out += ',';
    const std::size_t before = out.size();
    node->WriteTo(out, FIsArray);
    if (out.size() == before)
      out.resize(mark);  // a member that writes nothing leaves no empty slot
    else
      first = false;
  }
  out += FIsArray ? ']' : '}';
}

std::string TqrvJSON::Text() const {
  std::string out;
  WriteTo(out);
  return out;
}

void TqrvJSON::Clear() { FData.Clear(); }

// Only the first member with that name is replaced; when there is none, nothing is added.
void TqrvJSON::SetNode(std::string_view name, IqrvObjectJSON node) {
  const int i = FData.IndexOf(name);
  if (i >= 0) FData.Put(i, std::move(node));
}

IqrvObjectJSON TqrvJSON::AddValue(std::string_view name, TqrvJSONValue value, TqrvJSONtype kind) {
  // The name is escaped before the lookup, so the search compares the stored form of the name.
  const std::string storedName = FEscapeStrings ? JSONEscapeStrings(name) : std::string(name);
  // Booleans become "true"/"false" text, the same form the reader stores, so ValueAsBoolean and
  // the writer treat added and read members alike.
  if (std::holds_alternative<bool>(value))
    value = std::string(std::get<bool>(value) ? "true" : "false");

  // Array elements are appended without a search by name: their names only
  // tell elements apart while building, and a search would make filling an
  // array of n elements cost n^2/2 comparisons.
  if (FIsArray) {
    CheckCancelled();
  } else {
    if (IqrvObjectJSON existing = FData.Find(storedName)) {
      existing->FValue = std::move(value);
      return existing;
    }
  }

  auto node = std::make_shared<TqrvObjectJSON>(storedName, kind);
  switch (kind) {
    case qrvJSONObject:
    case qrvJSONList: {
      IqrvJSON child = node->JSONObject();
      // The child is parsed from the text; an empty text gives an empty document, and for a list
      // FIsArray is then forced, so AddArray(name, "") writes [].
      child->Read(VariantText(value));
      if (kind == qrvJSONList) child->FIsArray = true;
      break;
    }
    case qrvJSONString: {
      std::string text = VariantText(value);
      if (FEscapeStrings) text = JSONEscapeStrings(text);
      // A text starting with `{` or `[` is written unquoted as raw JSON.
      if (!text.empty() && (text.front() == '{' || text.front() == '[')) node->FQuoted = false;
      node->FValue = std::move(text);
      break;
    }
    // The value stays empty; the writer takes null from the kind.
    case qrvJSONNull:
      node->FValue = std::string();
      break;
    default:
      node->FValue = std::move(value);
      break;
  }
  FData.Add(node);
  return node;
}

IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, const std::string& value) {
  return AddValue(name, value, qrvJSONString);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, const char* value) {
  // A null pointer is stored as an empty string.
  return AddValue(name, std::string(value ? value : ""), qrvJSONString);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, std::string_view value) {
  return AddValue(name, std::string(value), qrvJSONString);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, std::int32_t value) {
  return AddValue(name, value, qrvJSONNumber);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, std::int64_t value) {
  return AddValue(name, value, qrvJSONNumber);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, double value) {
  return AddValue(name, value, qrvJSONNumber);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name, bool value) {
  return AddValue(name, value, qrvJSONBoolean);
}
IqrvObjectJSON TqrvJSON::AddPair(std::string_view name) {
  return AddValue(name, std::string(), qrvJSONNull);
}
IqrvObjectJSON TqrvJSON::AddNumberText(std::string_view name, std::string_view number) {
  return AddValue(name, std::string(number), qrvJSONNumber);
}
IqrvObjectJSON TqrvJSON::AddObject(std::string_view name, std::string_view json) {
  return AddValue(name, std::string(json), qrvJSONObject);
}
IqrvObjectJSON TqrvJSON::AddArray(std::string_view name, std::string_view json) {
  return AddValue(name, std::string(json), qrvJSONList);
}

namespace {
// Stores an already safe string body as a quoted string member, also when a
// member of that name exists with another kind or unquoted.
IqrvObjectJSON PutSafeString(TqrvObjectJSONList& data, bool escapeNames, bool isArray, std::string_view name,
                             std::string safe) {
  // The stored text of AddPairString and AddPairPlainString never starts with an unescaped quote,
  // so the quoted branch of WriteTo always wraps it.
  const std::string storedName = escapeNames ? JSONEscapeStrings(name) : std::string(name);
  // Arrays append without a search (see AddValue).
  if (isArray) CheckCancelled();
  IqrvObjectJSON node = isArray ? nullptr : data.Find(storedName);
  if (!node) {
    node = std::make_shared<TqrvObjectJSON>(storedName, qrvJSONString);
    data.Add(node);
  }
  // Kind, quoting, child document and value are all reset, so an existing object, list or unquoted
  // member becomes a plain quoted string.
  node->SetJSONType(qrvJSONString);
  node->SetQuoted(true);
  node->Clear();
  node->SetValue(std::move(safe));
  return node;
}
}  // namespace

IqrvObjectJSON TqrvJSON::AddPairString(std::string_view name, std::string_view value) {
  return PutSafeString(FData, FEscapeStrings, FIsArray, name, JSONSafeString(value));
}

IqrvObjectJSON TqrvJSON::AddPairPlainString(std::string_view name, std::string_view plain) {
  // With EscapeStrings on, the ASCII-only escaping is used so stored strings match the option;
  // otherwise only quotes, backslashes and control characters are escaped.
  return PutSafeString(FData, FEscapeStrings, FIsArray, name,
                       FEscapeStrings ? JSONEscapeStrings(plain) : JSONEscapePlain(plain));
}

// --- TqrvObjectJSON ----------------------------------------------------------

IqrvJSON TqrvObjectJSON::JSONObject() {
  // The child is created on first use, and a scalar node becomes an object node; its stored FValue
  // is kept but no longer written.
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TqrvJSON>();
    if (FJSONType != qrvJSONList) FJSONType = qrvJSONObject;
  }
  return FJSONObject;
}

std::string TqrvObjectJSON::Value() const {
  switch (FJSONType) {
    case qrvJSONObject:
      return FJSONObject ? FJSONObject->Text() : std::string("{}");
    case qrvJSONList:
      if (!FJSONObject) return "[]";
      // Only the pointer is const here, so the shared child's array flag can be set from a const
      // method.
      FJSONObject->SetIsArray(true);
      return FJSONObject->Text();
    default:
      return VariantText(FValue);
  }
}

std::int64_t TqrvObjectJSON::ValueAsInt64(std::int64_t def) const {
  // Checks the alternatives in order: the two integer kinds, a double, then text.
  if (const auto* i = std::get_if<std::int32_t>(&FValue)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&FValue)) return *i;
  // A double counts only when it is finite and whole and stays within about ±9.2e18, which is
  // inside the int64 range, so the cast cannot overflow.
  if (const auto* d = std::get_if<double>(&FValue)) {
    if (std::isfinite(*d) && *d >= -9.2e18 && *d <= 9.2e18 && std::trunc(*d) == *d)
      return static_cast<std::int64_t>(*d);
    return def;
  }
  const auto* s = std::get_if<std::string>(&FValue);
  if (!s || FJSONType == qrvJSONObject || FJSONType == qrvJSONList) return def;
  std::string_view t = *s;
  // One leading `+` is stripped because from_chars rejects it; "++5" still fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return def;
  std::int64_t v = 0;
  // The whole text must be used: "12" gives 12, but "12.0" and "1e3" give def. Booleans and empty
  // values also give def.
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return def;
  return v;
}

std::int32_t TqrvObjectJSON::ValueAsInteger(std::int32_t def) const {
  // The sentinel is just above INT32_MAX, so a failed 64-bit conversion shows up as out of range;
  // e.g. "3000000000" also gives def.
  const std::int64_t sentinel = static_cast<std::int64_t>(INT32_MAX) + 1;
  const std::int64_t v = ValueAsInt64(sentinel);
  if (v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<std::int32_t>(v);
}

double TqrvObjectJSON::ValueAsDouble(double def) const {
  if (const auto* i = std::get_if<std::int32_t>(&FValue)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&FValue)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&FValue)) return *d;
  const auto* s = std::get_if<std::string>(&FValue);
  if (!s || FJSONType == qrvJSONObject || FJSONType == qrvJSONList) return def;
  std::string_view t = *s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return def;
  double v = 0;
  // Unlike ValueAsInt64, fractions and exponents parse here: "1e3" gives 1000.
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return def;
  return v;
}

bool TqrvObjectJSON::ValueAsBoolean(bool def) const {
  // A bool alternative exists only through SetValue, since adds and the reader store text; the
  // text must be exactly lower-case true or false.
  if (const auto* b = std::get_if<bool>(&FValue)) return *b;
  const auto* s = std::get_if<std::string>(&FValue);
  if (!s) return def;
  if (*s == "true") return true;
  if (*s == "false") return false;
  return def;
}

std::string TqrvObjectJSON::ValueUnescaped() const { return JSONUnescape(Value()); }

void TqrvObjectJSON::WriteTo(std::string& out, bool arrayContext) const {
  // A node of undefined kind writes nothing at all, not even its name; the parent's rollback
  // removes its comma.
  if (FJSONType == qrvJSONUndefined) return;
  if (!arrayContext) {
    out += '"';
    // The name goes through JSONSafeString, so no name can end the quoted key early.
    out += JSONSafeString(FName);
    out += "\":";
  }
  switch (FJSONType) {
    case qrvJSONString: {
      const std::string text = VariantText(FValue);
      // A quoted text that already begins with `"` is written as it stands; an unquoted text, i.e.
      // raw JSON, is written without any change.
      if (FQuoted && (text.empty() || text.front() != '"')) {
        out += '"';
        out += JSONSafeString(text);
        out += '"';
      } else {
        out += text;
      }
      break;
    }
    case qrvJSONNumber: {
      std::string text = VariantText(FValue);
      // An empty value (a reader-free monostate) becomes null. Commas are replaced for number text
      // given through AddNumberText.
      if (text.empty()) text = "null";
      for (char& c : text)
        if (c == ',') c = '.';
      out += text;
      break;
    }
    case qrvJSONBoolean: {
      const std::string text = VariantText(FValue);
      out += text.empty() ? std::string("null") : text;
      break;
    }
    case qrvJSONNull:
      out += "null";
      break;
    case qrvJSONObject:
      // The child writes itself with its own IsArray flag.
      if (FJSONObject)
        FJSONObject->WriteTo(out);
      else
        out += "{}";
      break;
    case qrvJSONList: {
      out += '[';
      if (FJSONObject) {
        bool first = true;
        // Elements are written in array context whatever the child's flag, so no names appear, and
        // the comma rollback matches TqrvJSON::WriteTo.
        for (const auto& node : FJSONObject->FData) {
          if (!node) continue;
          const std::size_t mark = out.size();
          if (!first) out += ',';
          const std::size_t before = out.size();
          node->WriteTo(out, true);
          if (out.size() == before)
            out.resize(mark);
          else
            first = false;
        }
      }
      out += ']';
      break;
    }
    default:
      break;
  }
}

}  // namespace qrv
