#include "sys/nft_context.h"

#include <nftables/libnftables.h>

namespace tavrolin::sys {
namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

NftContext::NftContext() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
  if (ctx_ != nullptr) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

NftContext::~NftContext() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

Result<std::string> NftContext::Run(const std::string& commands, bool json) {
  if (ctx_ == nullptr) return Error("nftables: cannot create a context");
  unsigned int flags = nft_ctx_output_get_flags(ctx_);
  flags = json ? (flags | NFT_CTX_OUTPUT_JSON) : (flags & ~NFT_CTX_OUTPUT_JSON);
  nft_ctx_output_set_flags(ctx_, flags);
  int rc = nft_run_cmd_from_buffer(ctx_, commands.c_str());
  // The buffers are reset by the next command, so copy them now.
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = nft_ctx_get_error_buffer(ctx_);
  if (rc != 0) {
    err = TrimRight(err);
    return Error(err.empty() ? std::string("nftables: command failed") : err);
  }
  return out;
}

}  // namespace tavrolin::sys
