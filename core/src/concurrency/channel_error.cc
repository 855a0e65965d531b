/*
 * Maps each channel error code to a fixed message; any value outside the three named codes gets a
 * generic one.
 */
#include "core/concurrency/channel_error.h"

namespace core::concurrency {

std::string_view text(ChannelErrc code) noexcept {
  switch (code) {
    case ChannelErrc::Full:
      return "no available capacity";
    case ChannelErrc::Closed:
      return "channel closed";
    case ChannelErrc::Stopped:
      return "send stopped";
  }
  return "unknown channel error";
}

}  // namespace core::concurrency
