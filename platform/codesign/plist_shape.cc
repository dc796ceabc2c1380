#include "platform/codesign/plist_shape.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/codesign/code_signature_error.h"

namespace zelkakiv::codesign {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kBinaryTrailerSize = 32;

[[noreturn]] void refuse(const std::string& what, const char* why) { throw CodeSignatureError(what + " " + why); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// XML: the element tree must be well formed, and only the markup that every
// reader ends at the same place is allowed. A tag ends at the first '>' after
// its '<', holds no other '<', and pairs its double quotes, so a reader that
// skips quoted text and one that does not both end it there; comments and
// CDATA sections end at their first terminator; a document type declaration
// carries no internal subset. So no reader can find an element that this scan
// did not count, and the depth seen here bounds the depth of the list built.
void checkXml(std::string_view bytes, const std::string& what) {
  if (bytes.find('\0') != std::string_view::npos) refuse(what, "is malformed");
  std::vector<std::string_view> open;
  std::size_t elements = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest = bytes.substr(i);
    if (startsWith(rest, "<!--") || startsWith(rest, "<![CDATA[")) {
      const bool comment = startsWith(rest, "<!--");
      const std::string_view terminator = comment ? "-->" : "]]>";
      const std::size_t end = bytes.find(terminator, i + (comment ? 4 : 9));
      if (end == std::string_view::npos) refuse(what, "is malformed");
      i = end + terminator.size();
      continue;
    }
    const std::size_t end = bytes.find('>', i + 1);
    if (end == std::string_view::npos) refuse(what, "is malformed");
    const std::string_view body = bytes.substr(i + 1, end - i - 1);
    i = end + 1;
    if (body.find('<') != std::string_view::npos || std::count(body.begin(), body.end(), '"') % 2 != 0) {
      refuse(what, "is malformed");
    }
    if (startsWith(body, "?")) {
      if (body.size() < 2 || body.back() != '?') refuse(what, "is malformed");
      continue;
    }
    if (startsWith(body, "!DOCTYPE")) {
      if (body.find('[') != std::string_view::npos) refuse(what, "is malformed");
      continue;
    }
    if (startsWith(body, "!")) refuse(what, "is malformed");
    if (startsWith(body, "/")) {
      if (open.empty() || trimmed(body.substr(1)) != open.back()) refuse(what, "is malformed");
      open.pop_back();
      continue;
    }
    const bool empty = !body.empty() && body.back() == '/';
    const std::string_view tag = empty ? body.substr(0, body.size() - 1) : body;
    std::size_t nameLength = 0;
    while (nameLength < tag.size() && !isSpace(tag[nameLength])) ++nameLength;
    if (nameLength == 0) refuse(what, "is malformed");
    if (++elements > kMaxPlistElements) refuse(what, "has too many elements");
    if (!empty) {
      open.push_back(tag.substr(0, nameLength));
      if (open.size() > kMaxPlistDepth) refuse(what, "is nested too deeply");
    }
  }
  if (!open.empty()) refuse(what, "is malformed");
}

// Binary: the objects form a graph through their references. Measured here,
// without recursion, over the graph: the depth of the tree it unfolds into and
// how many elements that tree has (a shared object counts once per reference,
// as a reader that copies it would build it). Cycles and references that leave
// the object table are refused.
class BinaryShape {
 public:
  BinaryShape(std::string_view bytes, const std::string& what) : bytes_(bytes), what_(what) {}

  void check() {
    if (bytes_.size() < kBinaryMagic.size() + kBinaryTrailerSize) malformed();
    const std::size_t trailer = bytes_.size() - kBinaryTrailerSize;
    offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    refSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    const std::uint64_t objects = number(trailer + 8, 8);
    const std::uint64_t root = number(trailer + 16, 8);
    tableOffset_ = number(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) malformed();
    if (tableOffset_ < kBinaryMagic.size() || tableOffset_ > trailer) malformed();
    if (objects == 0 || objects > (trailer - tableOffset_) / offsetSize_) malformed();
    if (root >= objects) malformed();
    objects_ = static_cast<std::size_t>(objects);
    measure(static_cast<std::size_t>(root));
  }

 private:
  struct Children {
    std::size_t at = 0;     // offset of the first reference
    std::size_t count = 0;  // references (a dictionary's keys, then its values)
  };

  [[noreturn]] void malformed() const { refuse(what_, "is malformed"); }

  std::uint64_t number(std::size_t at, std::size_t width) const {
    if (at > bytes_.size() || width > bytes_.size() - at) malformed();
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < width; ++k) value = (value << 8) | static_cast<unsigned char>(bytes_[at + k]);
    return value;
  }

  std::size_t reference(const Children& children, std::size_t k) const {
    const std::uint64_t index = number(children.at + k * refSize_, refSize_);
    if (index >= objects_) malformed();
    return static_cast<std::size_t>(index);
  }

  // The references an object holds: only arrays, sets and dictionaries hold any.
  Children childrenOf(std::size_t object) const {
    const std::uint64_t offset = number(static_cast<std::size_t>(tableOffset_) + object * offsetSize_, offsetSize_);
    if (offset < kBinaryMagic.size() || offset >= tableOffset_) malformed();
    const auto at = static_cast<std::size_t>(offset);
    const auto marker = static_cast<unsigned char>(bytes_[at]);
    const unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return {};
    std::uint64_t count = marker & 0x0F;
    std::size_t next = at + 1;
    if (count == 0x0F) {
      if (next >= tableOffset_) malformed();
      const auto sizeMarker = static_cast<unsigned char>(bytes_[next]);
      if ((sizeMarker >> 4) != 0x1 || (sizeMarker & 0x0F) > 3) malformed();
      const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
      count = number(next + 1, width);
      next += 1 + width;
    }
    if (type == 0xD) {
      if (count > tableOffset_) malformed();
      count *= 2;
    }
    if (next > tableOffset_ || count > (tableOffset_ - next) / refSize_) malformed();
    return {next, static_cast<std::size_t>(count)};
  }

  void measure(std::size_t root) {
    enum : unsigned char { unseen, active, done };
    std::vector<unsigned char> state(objects_, unseen);
    std::vector<std::uint32_t> depth(objects_, 0);
    std::vector<std::uint64_t> elements(objects_, 0);
    struct Frame {
      std::size_t object;
      Children children;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::size_t object) {
      state[object] = active;
      depth[object] = 1;
      elements[object] = 1;
      stack.push_back(Frame{object, childrenOf(object)});
      // The open path is a lower bound of the depth: no need to go further.
      if (stack.size() > kMaxPlistDepth) refuse(what_, "is nested too deeply");
    };
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.children.count) {
        const std::size_t child = reference(top.children, top.next);
        if (state[child] == active) refuse(what_, "has a reference cycle");
        if (state[child] == unseen) {
          enter(child);  // `top` is not used again before the child is done
          continue;
        }
        ++top.next;
        depth[top.object] = std::max<std::uint32_t>(depth[top.object], depth[child] + 1);
        // Saturates just past the bound, so a doubling graph cannot overflow.
        elements[top.object] = std::min<std::uint64_t>(elements[top.object] + elements[child], kMaxPlistElements + 1);
        continue;
      }
      state[top.object] = done;
      stack.pop_back();
    }
    if (depth[root] > kMaxPlistDepth) refuse(what_, "is nested too deeply");
    if (elements[root] > kMaxPlistElements) refuse(what_, "has too many elements");
  }

  std::string_view bytes_;
  const std::string& what_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::size_t objects_ = 0;
};

}  // namespace

void checkPlistShape(std::string_view bytes, const std::string& what) {
  // The same test the library uses to tell the two formats apart.
  if (startsWith(bytes, kBinaryMagic)) {
    BinaryShape(bytes, what).check();
  } else {
    checkXml(bytes, what);
  }
}

}  // namespace zelkakiv::codesign
