// Decodes arbitrary JSON as a self-describing value; anything accepted must survive another
// trip through the encoder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "rpc/codec.h"
#include "rpc/registry.h"

using namespace tavrolin::rpc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  auto v = DecodeValue(j);
  if (!v.ok()) return 0;
  const nlohmann::json encoded = EncodeValue(*v);
  auto again = DecodeValue(
      nlohmann::json::parse(encoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!again.ok() || !(*again == *v)) std::abort();
  return 0;
}
