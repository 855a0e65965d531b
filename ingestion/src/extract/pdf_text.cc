#include "ingestion/extract/pdf_text.h"

#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace ingestion::extract {

namespace {

constexpr std::string_view kTarget = "ingestion::extract";

void forward_diagnostic(const std::string& message, void* /*closure*/) {
  core::log::debug(kTarget, "pdf library diagnostic", {{"detail", message}});
}

// Guards the library's process-wide state (its global parameters and the diagnostic hook).
std::mutex& library_mutex() {
  static std::mutex mu;
  return mu;
}

// What went wrong, for the "failed" warning; empty when the text was read.
struct Extraction {
  std::string text;
  std::string_view error;
};

// Requires library_mutex() held.
Extraction read_pages_locked(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return {{}, "document too large"};
  // The library reads the bytes in place for the document's lifetime, which ends in this scope.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
  if (!doc) return {{}, "document could not be parsed"};
  if (doc->is_locked() || doc->is_encrypted()) return {{}, "document is encrypted"};
  Extraction out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    const std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return {{}, "page could not be read"};
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    if (i != 0) out.text += '\n';
    out.text.append(utf8.data(), utf8.size());
  }
  return out;
}

}  // namespace

std::optional<std::string> extract_pdf_text(std::span<const std::uint8_t> bytes) {
  Extraction extraction;
  try {
    const std::lock_guard lock(library_mutex());
    static const bool hooked = [] {
      poppler::set_debug_error_function(&forward_diagnostic, nullptr);
      return true;
    }();
    (void)hooked;
    extraction = read_pages_locked(bytes);
  } catch (const std::exception& e) {
    core::log::warn(kTarget, "pdf text extraction panicked", {{"panic", e.what()}});
    return std::nullopt;
  } catch (...) {
    core::log::warn(kTarget, "pdf text extraction panicked", {{"panic", "unknown panic"}});
    return std::nullopt;
  }
  if (!extraction.error.empty()) {
    core::log::warn(kTarget, "pdf text extraction failed", {{"error", extraction.error}});
    return std::nullopt;
  }
  if (core::text::trim_white_space(extraction.text).empty()) return std::nullopt;
  // A damaged character map can make the library emit lone surrogates; the text must be UTF-8.
  return core::text::to_valid_utf8(extraction.text);
}

}  // namespace ingestion::extract
