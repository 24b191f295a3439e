#include "models/json_events.h"

#include "models/json_codec.h"
#include "models/json_scan.h"

namespace tavrolin::models::events {

using nlohmann::json;

json Scalar::ToJson() const {
  switch (kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return b_;
    case Kind::Int:
      return i_;
    case Kind::Uint:
      return u_;
    case Kind::Float:
      return f_;
    case Kind::String:
      return std::move(*s_);
    case Kind::Array:
      return json::array();
    case Kind::Object:
      return json::object();
  }
  return nullptr;
}

void TreeFrame::Start(bool object, Finish finish) {
  root_ = object ? json::object() : json::array();
  open_.assign(1, &root_);
  finish_ = std::move(finish);
}

// Where the next value goes; a key given twice keeps the later value, as the tree parser does.
json& TreeFrame::Place(json v) {
  json& top = *open_.back();
  if (top.is_object()) return top[key_] = std::move(v);
  top.push_back(std::move(v));
  return top.back();
}

void TreeFrame::Key(std::string& key, Decoder&) {
  key_ = std::move(key);
}

void TreeFrame::Value(Scalar& v, Decoder&) {
  Place(v.ToJson());
}

Frame* TreeFrame::Open(bool object, Decoder&) {
  open_.push_back(&Place(object ? json::object() : json::array()));
  return this;
}

void TreeFrame::End(Decoder& d) {
  open_.pop_back();
  if (!open_.empty()) return;
  finish_(root_, d);
  root_ = nullptr;
}

namespace {

// a < b in byte order (as std::string compares); most keys differ in their first byte.
bool Before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// nlohmann's event interface over a stack of frames. Containers a frame does not read are
// skipped by depth alone.
class Handler : public SaxTypes {
 public:
  Handler(Frame& root, Decoder& d, bool sorted_keys) : d_(d), sorted_(sorted_keys) {
    stack_.push_back(&root);
  }

  bool unsorted = false;

  bool null() { return Put(Scalar::Null()); }
  bool boolean(bool v) { return Put(Scalar::Bool(v)); }
  bool number_integer(number_integer_t v) { return Put(Scalar::Int(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(Scalar::Uint(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put(Scalar::Float(v)); }
  bool string(string_t& v) { return Put(Scalar::String(v)); }
  bool binary(binary_t&) { return false; }  // not produced by the text parser

  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    if (skip_ > 0) return true;
    if (sorted_) {
      std::string& last = last_keys_[stack_.size() - 1];
      if (has_key_[stack_.size() - 1] && !Before(last, k)) {
        unsorted = true;
        return false;
      }
      last.assign(k);
      has_key_[stack_.size() - 1] = true;
    }
    stack_.back()->Key(k, d_);
    return d_.ok();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool Put(Scalar v) {
    if (skip_ > 0) return true;
    stack_.back()->Value(v, d_);
    return d_.ok();
  }
  bool Open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Frame* child = stack_.back()->Open(object, d_);
    if (child == nullptr) {
      skip_ = 1;
    } else {
      stack_.push_back(child);
      if (last_keys_.size() < stack_.size()) {
        last_keys_.resize(stack_.size());
        has_key_.resize(stack_.size());
      }
      has_key_[stack_.size() - 1] = false;
    }
    return d_.ok();
  }
  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Frame* f = stack_.back();
    stack_.pop_back();
    f->End(d_);
    return d_.ok();
  }

  Decoder& d_;
  bool sorted_;
  std::vector<Frame*> stack_;
  std::vector<std::string> last_keys_{1};
  std::vector<bool> has_key_ = std::vector<bool>(1, false);
  int skip_ = 0;
};

}  // namespace

Parsed Parse(std::string_view text, Frame& root, Decoder& d, bool sorted_keys, Reader reader) {
  Handler h(root, d, sorted_keys);
  bool ok = true;
  if (reader == Reader::kOwn) {
    const Scanned s = Scan(text, h);
    if (s == Scanned::kUnhandled) return Parsed::kUnhandled;
    ok = s == Scanned::kOk;
  } else {
    ok = json::sax_parse(text.begin(), text.end(), &h);
  }
  if (h.unsorted) return Parsed::kUnsorted;
  return ok && d.ok() ? Parsed::kOk : Parsed::kInvalid;
}

}  // namespace tavrolin::models::events
