#pragma once

#include <string>
#include <utility>
#include <vector>

namespace core::error {

// An error that crosses a component boundary without a type of its own (a job queue's enqueue, an
// extractor's extract). It displays exactly the underlying error's text and keeps the texts of the
// underlying error's own causes, innermost last.
struct OpaqueError {
  std::string text;                 // the underlying error's message, unchanged
  std::vector<std::string> causes;  // the underlying error's chain of causes, outermost first

  // Wraps any error value that has an ADL-visible `message(e)`.
  template <typename E>
  static OpaqueError from(const E& e, std::vector<std::string> causes = {}) {
    return OpaqueError{message(e), std::move(causes)};
  }
};

inline const std::string& message(const OpaqueError& e) { return e.text; }

}  // namespace core::error
