#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "storage/wal/frame_stamp.h"

namespace storage::repo {

// Checks one side file's stamp (wal::FrameStamp) against the frames an open's replay hands out:
// on_frame sees every replayed frame, and after the replay the check tells whether the log held
// the stamped frame. Used by one thread; a plain value.
class FrameStampCheck {
 public:
  // A check of `stamp`, whose checksum covers what `form` says; a stamp of lsn 0 names no frame
  // and is held by every log.
  explicit FrameStampCheck(wal::FrameStamp stamp = {}, wal::StampForm form = wal::StampForm::Stored) noexcept
      : stamp_(stamp), form_(form) {}

  // `frame`: the replayed frame's stamp as the log stores it; `plaintext`: its payload, read only
  // for a stamp of the plaintext form, and only at the stamp's lsn (a check of the stored form
  // needs none).
  void on_frame(const wal::FrameStamp& frame, std::span<const std::byte> plaintext = {}) noexcept {
    if (frame.lsn != stamp_.lsn) return;
    seen_ = form_ == wal::StampForm::Stored ? frame : wal::plaintext_stamp(frame.lsn, plaintext);
  }

  // Whether the replay handed out the stamped frame (lsn 0: always).
  bool held() const noexcept { return stamp_.lsn == 0 || seen_ == stamp_; }

  // Whether the replay, which ended at `last_lsn`, shows that the log is not the stamp's: it
  // reached the stamp's lsn without handing out the stamped frame. A log that ends before that
  // lsn (cut since the stamp was written) neither holds nor contradicts it.
  bool contradicted(std::uint64_t last_lsn) const noexcept { return !held() && stamp_.lsn <= last_lsn; }

  const wal::FrameStamp& stamp() const noexcept { return stamp_; }

 private:
  wal::FrameStamp stamp_;
  wal::StampForm form_;
  std::optional<wal::FrameStamp> seen_;
};

}  // namespace storage::repo
