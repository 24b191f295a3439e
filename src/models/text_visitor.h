// A walk over every text field of a record, through its nested records, lists and maps (the
// field tables drive it; see models/secrets.h).
#pragma once

#include <string>

namespace tavrolin::models {

class TextVisitor {
 public:
  virtual ~TextVisitor() = default;
  // path: the keys from the record down, joined by "." ("Wireguard.Peers.Name"); secret: the
  // field is flagged kSecret in its table.
  virtual void Text(const std::string& path, std::string& text, bool secret) = 0;
  // An empty list or map: true adds one default element, so that its fields are visited too.
  virtual bool Grow(const std::string& /*path*/) { return false; }
};

}  // namespace tavrolin::models
