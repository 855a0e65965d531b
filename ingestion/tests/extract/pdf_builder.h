/*
 * Builds each PDF as one in-memory string, using fixed values for the document ID and permissions,
 * so the same input always gives the same bytes. make_pdf numbers its objects by their order in a
 * list. When encryption is asked for, it derives the file key with md5, rc4 and padded_password
 * and encrypts each content stream with a key for that object. It records each object's byte
 * offset as it writes, for the cross-reference table.
 */
#pragma once

// Writes small PDF documents for tests: pages of Helvetica text, optionally encrypted with the
// standard security handler (revision 2, 40-bit RC4), with a correct cross-reference table.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace ingestion::testing {

// The owner password defaults to a fixed value, so callers usually set only the user password.
struct PdfEncryption {
  std::string user_password;   // empty: anyone can open the document, which is still encrypted
  std::string owner_password = "owner";
};

// Returns the 16 raw digest bytes, not hex text.
inline std::string md5(const std::string& bytes) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// First mixes the key into a 256-entry permutation, then XORs each data byte with the keystream.
// Encryption and decryption are the same call, and the output length always equals the input
// length.
inline std::string rc4(const std::string& key, const std::string& data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  for (std::size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  for (std::size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(static_cast<unsigned char>(out[n]) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

// Keeps at most the first 32 bytes of the password and fills the rest from the fixed pad. The
// result is always exactly 32 bytes; an empty password gives the pad itself.
inline std::string padded_password(const std::string& password) {
  static const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                         0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                         0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
  std::string out = password.substr(0, 32);
  out.append(reinterpret_cast<const char*>(kPad), 32 - out.size());
  return out;
}

// Two upper-case digits per byte, so 0x0A becomes "0A". Used for the string entries of the
// encryption dictionary and the trailer ID.
inline std::string hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// A document with one page per entry of `pages`; each page shows its text (PDF string syntax,
// without parentheses) at the top left.
inline std::string make_pdf(const std::vector<std::string>& pages, std::optional<PdfEncryption> encryption = {}) {
  const std::string id0 = "0123456789abcdef";
  std::string file_key;
  std::string owner_entry;
  std::string user_entry;
  // Written into the key input as four bytes, lowest byte first, through the unsigned shift below.
  const std::int32_t permissions = -44;
  if (encryption) {
    // The owner entry is the padded user password, encrypted with the first 5 bytes of the hash of
    // the padded owner password.
    const std::string owner_key = md5(padded_password(encryption->owner_password)).substr(0, 5);
    owner_entry = rc4(owner_key, padded_password(encryption->user_password));
    std::string p(4, '\0');
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(permissions) >> (8 * i)) & 0xFF);
    // The 5-byte file key hashes the padded user password, the owner entry, the permission bytes
    // and the first ID, in that order. Changing any of them changes the key.
    file_key = md5(padded_password(encryption->user_password) + owner_entry + p + id0).substr(0, 5);
    user_entry = rc4(file_key, padded_password(""));
  }
  // Appends the three low bytes of the object number, lowest first, and two zero bytes for
  // generation 0. It then keeps 10 bytes of the hash. For object 5, the appended bytes are 05 00
  // 00 00 00.
  const auto object_key = [&](int number) {
    std::string k = file_key;
    k += static_cast<char>(number & 0xFF);
    k += static_cast<char>((number >> 8) & 0xFF);
    k += static_cast<char>((number >> 16) & 0xFF);
    k += '\0';
    k += '\0';
    return md5(k).substr(0, 10);
  };

  // Objects: 1 catalog, 2 pages, 3 font, then a page and its content per page, then encryption.
  std::vector<std::string> objects;
  std::string kids;
  const int page_count = static_cast<int>(pages.size());
  // Page i uses object 4+2i for its page and 5+2i for its content: 4 and 5 for the first page, 6
  // and 7 for the second.
  for (int i = 0; i < page_count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (int i = 0; i < page_count; ++i) {
    const int content_number = 5 + 2 * i;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(content_number) + " 0 R >>");
    // The page text goes between the parentheses as is, so any parentheses or backslashes must
    // already be escaped by the caller.
    std::string stream = "BT /F1 24 Tf 72 700 Td (" + pages[static_cast<std::size_t>(i)] + ") Tj ET";
    // Only content streams are encrypted; the other objects hold no strings. Length is taken after
    // encryption, and since rc4 keeps the size, it equals the plain length.
    if (encryption) stream = rc4(object_key(content_number), stream);
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  // Computed before the push, so the encryption dictionary takes the next number, after every page
  // object.
  const int encrypt_number = static_cast<int>(objects.size()) + 1;
  if (encryption) {
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + hex(owner_entry) + "> /U <" + hex(user_entry) +
                      "> /P " + std::to_string(permissions) + " >>");
  }

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each offset is taken before the object is appended, so it points at its "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (const std::size_t offset : offsets) {
    // Every entry is a 10-digit offset, generation 00000 and "n", making each row the same fixed
    // width.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  // Both halves of the ID are the same fixed value whose first half went into the file key.
  // Without /ID, a reader could not rebuild that key.
  if (encryption) pdf += " /Encrypt " + std::to_string(encrypt_number) + " 0 R /ID [<" + hex(id0) + "> <" + hex(id0) + ">]";
  pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace ingestion::testing
