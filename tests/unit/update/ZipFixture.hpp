/*
 * Builds ZIP archives in memory and gives access to their little-endian 32-bit fields, so that a
 * test can spoil chosen bytes. makeZip writes the entries in the order given; centralDirectory
 * then finds where the second copy of an entry's header fields starts, for patches that must agree
 * in both places.
 */
#pragma once
// ZIP archives built in memory with libzip, and the byte patches that spoil
// them.

#include <zip.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

struct ZipEntry {
  std::string name;
  std::string data;
  // Unix permission bits (made on Unix); none: made on MS-DOS.
  std::optional<unsigned> mode = 0755;
  bool compress = true;
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's hold on the source; this extra one keeps the bytes readable
  // until zip_source_free below.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (za == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const auto& e : entries) {
    // The data is not copied and is read only in zip_close, so entries must outlive that call.
    zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add");
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(za, i, e.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.mode) {
      // Unix modes sit in the upper 16 bits, with 0100000 marking a regular file: 0755 becomes
      // 0x81ED0000.
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0100000u | *e.mode) << 16);
    } else {
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::string out;
  zip_stat_t st;
  zip_source_open(buffer);
  zip_source_stat(buffer, &st);
  out.resize(st.size);
  zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

inline uint32_t readLe32(const std::string& s, size_t at) {
  // Without the unsigned char step, a byte from 0x80 up could sign-extend and overwrite the higher
  // bytes.
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

inline void writeLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offset of the first central-directory record.
inline size_t centralDirectory(const std::string& zip) {
  // The end record comes last, so the search runs backwards, past any equal bytes in entry data;
  // its field at 16 holds the directory's offset.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  return readLe32(zip, eocd + 16);
}

}  // namespace qv::test
