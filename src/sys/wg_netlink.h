// The kernel's WireGuard generic-netlink family: message encoding (split at the size limit),
// dump decoding (multi-part peers coalesced) and the WgDevice backend on top.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/wg_device.h"

namespace tavrolin::sys {

// WG_CMD_SET_DEVICE messages for a change, none longer than max_size. Device attributes and the
// replace-peers flag go in the first message only; a peer whose allowed IPs do not fit carries
// on in the next message under its public key alone, without the replace flag.
std::vector<std::vector<uint8_t>> EncodeWgSetDevice(const std::string& name, const WgConfig& config,
                                                    uint16_t family_id, uint32_t seq, size_t max_size);
// The WG_CMD_GET_DEVICE dump request for one device.
std::vector<uint8_t> EncodeWgGetDevice(const std::string& name, uint16_t family_id, uint32_t seq);
// Folds one message of a get-device dump into dev (a peer continued from the previous message
// gets its further allowed IPs appended).
Status DecodeWgDeviceMessage(const nlmsghdr* msg, WgDeviceInfo& dev);

// A handle on the kernel family; a null handle (not an error) when the kernel has no WireGuard.
Result<std::unique_ptr<WgDevice>> OpenKernelWgDevice();

}  // namespace tavrolin::sys
