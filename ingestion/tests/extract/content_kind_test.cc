/*
 * Tests how a declared media type and a file name decide a document's content kind. They cover how
 * a media type is reduced to its lower-cased base, and how text hints are gathered from metadata
 * keys for images and audio.
 */
#include "ingestion/extract/content_kind.h"

#include <gtest/gtest.h>

#include "ingestion/extract/media_hints.h"

namespace ingestion::extract {
namespace {

TEST(ContentKind, DeclaredTypeFirstThenExtension) {
  struct Case {
    const char* mime;
    const char* name;
    ContentKind kind;
  };
  // A recognized media type wins over the extension. An unrecognized one falls back to the
  // extension of the last path segment, with either slash as separator. A name that is only a dot
  // and an extension, such as ".md", has no extension, but "..md" does.
  constexpr Case kCases[] = {
      {"text/markdown", "notes.txt", ContentKind::Markdown},
      {"application/octet-stream", "notes.TXT", ContentKind::Text},
      {"", "photo.JPEG", ContentKind::Image},
      {"image/svg+xml", "x.bin", ContentKind::Image},
      {"image/", "x.bin", ContentKind::Image},
      {"audio", "x.mp3", ContentKind::Audio},
      {"application/json; charset=utf-8", "a", ContentKind::Json},
      {"  Text/Plain \t", "doc.pdf", ContentKind::Text},
      {"\xC2\xA0" "APPLICATION/PDF;x=y", "a", ContentKind::Pdf},
      {"application/zip", "archive.tar.gz", ContentKind::Unsupported},
      {"x/unknown", ".md", ContentKind::Unsupported},
      {"x/unknown", "dir.md/readme", ContentKind::Unsupported},
      {"x/unknown", "README.Markdown", ContentKind::Markdown},
      {"x/unknown", "C:\\docs\\a.PDF", ContentKind::Pdf},
      {"x/unknown", "..", ContentKind::Unsupported},
      {"x/unknown", "..md", ContentKind::Markdown},
      {"x/unknown", "song.flac", ContentKind::Audio},
      {"x/unknown", "data.Json", ContentKind::Json},
      {"x/unknown", "noext", ContentKind::Unsupported},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mime) + " | " + c.name);
    EXPECT_EQ(content_kind(c.mime, c.name), c.kind);
  }
}

// The base is what comes before the first semicolon, with Unicode white space trimmed.
TEST(MediaTypeBase, CutsAtTheFirstSemicolonTrimsAndLowerCases) {
  EXPECT_EQ(media_type_base("Text/PLAIN; charset=UTF-8"), "text/plain");
  EXPECT_EQ(media_type_base("\u3000 image/png \t"), "image/png");
  EXPECT_EQ(media_type_base("application/jsonl"), "application/jsonl");
  // An empty part before the semicolon gives an empty base rather than the text after it.
  EXPECT_EQ(media_type_base(";text/plain"), "");
  // Lower-casing also applies to letters outside ASCII.
  EXPECT_EQ(media_type_base("\xC3\x89/X"), "\xC3\xA9/x");
}

// Values are trimmed before they are compared. So " Invoice 42 " and "Invoice 42" count once, and
// the blank alt_text is dropped. ocr_text is read only through the image keys, and the audio
// result still matches because caption and description serve both lists.
TEST(MediaHints, TrimsSkipsDuplicatesAndJoinsInKeyOrder) {
  const core::model::StringMap metadata = {
      {"ocr_text", "  Invoice 42 "}, {"caption", "Invoice 42"}, {"alt_text", " \t "}, {"description", "Scanned invoice"}};
  EXPECT_EQ(media_hint_text(metadata, kImageHintKeys), "Invoice 42\nScanned invoice");
  EXPECT_EQ(media_hint_text(metadata, kAudioHintKeys), "Invoice 42\nScanned invoice");
  EXPECT_EQ(media_hint_text({{"ocr_text", "text"}}, kAudioHintKeys), std::nullopt);
  // A value made only of an ideographic space is blank, so no hint is produced.
  EXPECT_EQ(media_hint_text({{"caption", "\xE3\x80\x80"}}, kImageHintKeys), std::nullopt);
}

}  // namespace
}  // namespace ingestion::extract
