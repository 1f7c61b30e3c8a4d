// Whether a text is one JSON value (RFC 8259) and nothing else but white
// space: a strict recursive-descent reader that builds nothing. For tests of
// files other tools must open.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace tavo::test {

class JsonCheck {
 public:
  static bool isValue(std::string_view text) {
    JsonCheck r(text);
    r.space();
    if (!r.value(0)) return false;
    r.space();
    return r.at_ == text.size();
  }

 private:
  explicit JsonCheck(std::string_view text) : text_(text) {}

  bool more() const { return at_ < text_.size(); }
  char peek() const { return more() ? text_[at_] : '\0'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool digits() {
    const size_t from = at_;
    while (more() && std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
    return at_ > from;
  }
  bool number() {
    take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!take('"')) return false;
    while (more()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      const char e = peek();
      ++at_;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at_) {
          if (!std::isxdigit(static_cast<unsigned char>(peek()))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  template <typename Item>
  bool list(char close, Item item, int depth) {
    space();
    if (take(close)) return true;
    do {
      space();
      if (!item(depth)) return false;
      space();
    } while (take(','));
    return take(close);
  }
  bool value(int depth) {
    if (depth > 64) return false;
    switch (peek()) {
      case '{':
        ++at_;
        return list(
            '}',
            [this](int d) {
              if (!string()) return false;
              space();
              if (!take(':')) return false;
              space();
              return value(d + 1);
            },
            depth);
      case '[':
        ++at_;
        return list(
            ']', [this](int d) { return value(d + 1); }, depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace tavo::test
