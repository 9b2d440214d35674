#include "tq_core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "tq_core/text.hpp"

namespace tq_core::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends `text` with the JSON escapes, repairing ill-formed UTF-8 on the way.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs no attention in one step.
    std::size_t j = i;
    while (j < n) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = text::valid_utf8_length(text, i, bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::separate() {
  if (need_comma_) out_->push_back(',');
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_->push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  out_->push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_->push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_->push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  append_string(*out_, name);
  out_->push_back(':');
  need_comma_ = false;
}

void Writer::null() {
  separate();
  out_->append("null");
}

void Writer::boolean(bool b) {
  separate();
  out_->append(b ? "true" : "false");
}

void Writer::unsigned_integer(std::uint64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::floating(double v) {
  separate();
  append_double(*out_, v);
}

void Writer::string(std::string_view text) {
  separate();
  append_string(*out_, text);
}

void Writer::value(const Value& v, KeyOrder order) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          unsigned_integer(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          signed_integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          floating(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          begin_array();
          for (const auto& e : x) value(e, order);
          end_array();
        } else {
          begin_object();
          if (order == KeyOrder::AsHeld) {
            for (const auto& [k, e] : x) {
              key(k);
              value(e, order);
            }
          } else {
            std::vector<const std::pair<std::string, Value>*> members;
            members.reserve(x.size());
            for (const auto& m : x) members.push_back(&m);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            for (std::size_t i = 0; i < members.size(); ++i) {
              if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
              key(members[i]->first);
              value(members[i]->second, order);
            }
          }
          end_object();
        }
      },
      v.variant());
}

std::string to_text(const Value& v, KeyOrder order) {
  std::string out;
  Writer w(out);
  w.value(v, order);
  return out;
}

}  // namespace tq_core::json
