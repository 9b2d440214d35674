#include "tq_core/diag.hpp"

#include <fmt/format.h>

namespace tq_core::diag {

void Formatter::raw(std::string_view text) {
  if (!expanded_) {
    out_.append(text);
    return;
  }
  for (char c : text) {
    out_.push_back(c);
    if (c == '\n') out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
  }
}

void Formatter::quoted(std::string_view text) {
  out_.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\0':
        out_.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out_.append(fmt::format("\\u{{{:x}}}", c));
        else
          out_.push_back(static_cast<char>(c));
    }
  }
  out_.push_back('"');
}

Tuple::Tuple(Formatter& f, std::string_view name) : f_(f) {
  f_.raw(name);
}

void Tuple::open_value() {
  if (f_.expanded()) {
    if (!any_) {
      f_.raw("(");
      ++f_.depth_;
    }
    f_.raw("\n");
  } else {
    f_.raw(any_ ? ", " : "(");
  }
  any_ = true;
}

void Tuple::close_value() {
  if (f_.expanded()) f_.raw(",");
}

void Tuple::finish() {
  if (!any_) return;
  if (f_.expanded()) {
    --f_.depth_;
    f_.raw("\n");
  }
  f_.raw(")");
}

Struct::Struct(Formatter& f, std::string_view name) : f_(f) {
  f_.raw(name);
}

void Struct::open_field(std::string_view name) {
  if (f_.expanded()) {
    if (!any_) {
      f_.raw(" {");
      ++f_.depth_;
    }
    f_.raw("\n");
  } else {
    f_.raw(any_ ? ", " : " { ");
  }
  f_.raw(name);
  f_.raw(": ");
  any_ = true;
}

void Struct::close_field() {
  if (f_.expanded()) f_.raw(",");
}

void Struct::finish() {
  if (!any_) return;
  if (f_.expanded()) {
    --f_.depth_;
    f_.raw("\n}");
  } else {
    f_.raw(" }");
  }
}

}  // namespace tq_core::diag
