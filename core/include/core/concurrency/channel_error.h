#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::concurrency {

enum class ChannelErrc : std::uint8_t {
  Full = 1,  // a non-waiting send found every slot taken
  Closed,    // the receiver is gone
  Stopped,   // a send watching a stop signal saw it change, or its sender go
};

// The one table of fixed texts: "no available capacity", "channel closed", "send stopped".
std::string_view text(ChannelErrc code) noexcept;

// A failed send. It hands the value back to the caller.
template <typename T>
struct SendError {
  ChannelErrc code;
  T value;
};

template <typename T>
std::string message(const SendError<T>& e) {
  return std::string(text(e.code));
}

}  // namespace core::concurrency
