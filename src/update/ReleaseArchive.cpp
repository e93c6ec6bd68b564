/*
 * Unpacks a release held in memory into its executable, mode and signature, using libzip.
 * readReleaseArchive looks for the end record itself, lets libzip open the buffer, then reads the
 * first entry and the signature entry through the same size-bounded readEntry. The signature is
 * only extracted here, not judged. A failure can leave the result partly filled, so its fields
 * count only when the returned code is clear.
 */
#include "update/ReleaseArchive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "update/UpdateErrors.hpp"

namespace qv {

namespace {

constexpr std::string_view EOCD_SIGNATURE{"PK\x05\x06", 4};
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
// A signature is 64 bytes; anything much larger is not one.
constexpr std::uint64_t MAX_SIGNATURE_BYTES = 1024;

// The record sits at the end, behind at most a 64 KiB comment.
bool hasEndOfCentralDirectory(std::string_view zip) {
  if (zip.size() < EOCD_SIZE) return false;
  // Only the last 22 + 65535 = 65557 bytes can hold the record's start: for a 70000-byte download
  // the search begins at 4443, for a smaller one at 0.
  const std::size_t from = zip.size() > EOCD_SIZE + MAX_COMMENT ? zip.size() - EOCD_SIZE - MAX_COMMENT : 0;
  return zip.substr(from).rfind(EOCD_SIGNATURE) != std::string_view::npos;
}

// Discarding closes the archive without writing anything back, and releases the source it took
// over.
struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// Reads one entry whole: exactly the size its directory entry announces,
// with the checksum confirmed (libzip checks it at the end of the data; it is
// checked here too, so that a short read cannot pass).
boost::system::error_code readEntry(zip_t* za, zip_uint64_t index, std::uint64_t maxBytes, std::string& out) {
  zip_stat_t st;
  zip_stat_init(&st);
  // The announced size is required because the buffer and the limit below both rest on it.
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return UpdateError::damagedArchive;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return UpdateError::encryptedEntry;
  // Checked before the buffer is allocated, so an announced size alone cannot claim the memory.
  if (st.size > maxBytes) return UpdateError::tooLarge;
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za, index, 0));
  if (!file) return UpdateError::damagedArchive;
  out.assign(static_cast<std::size_t>(st.size), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const zip_int64_t n = zip_fread(file.get(), out.data() + have, out.size() - have);
    // Zero means the data ended before the announced size, a negative value a read or
    // decompression error.
    if (n <= 0) return UpdateError::damagedArchive;
    have += static_cast<std::size_t>(n);
  }
  // Data beyond the announced size means the directory lies about it.
  char extra = 0;
  // This read also takes libzip to the end of the data, where a checksum mismatch shows up as -1;
  // only a clean end returns 0.
  if (zip_fread(file.get(), &extra, 1) != 0) return UpdateError::damagedArchive;
  if (st.valid & ZIP_STAT_CRC) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t at = 0;
    while (at < out.size()) {
      // zlib takes the length as a 32-bit uInt, so the sum is carried over pieces of at most 1
      // GiB.
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(out.size() - at, 1u << 30));
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(out.data() + at), chunk);
      at += chunk;
    }
    if (crc != st.crc) return UpdateError::damagedArchive;
  }
  return {};
}

}  // namespace

boost::system::error_code readReleaseArchive(std::string_view zip, std::uint64_t maxEntryBytes, ReleaseArchive& out) {
  out = ReleaseArchive{};
  if (!hasEndOfCentralDirectory(zip)) return UpdateError::noArchive;

  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads it in place, so it must outlive the
  // archive handle.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return UpdateError::damagedArchive;
  }
  ArchivePtr archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    const int code = zip_error_code_zip(&error);
    // An opened archive owns the source, but after a failed open it is still ours to free.
    zip_source_free(source);
    zip_error_fini(&error);
    return code == ZIP_ER_NOZIP ? UpdateError::noArchive : UpdateError::damagedArchive;
  }
  zip_error_fini(&error);

  if (zip_get_num_entries(archive.get(), 0) <= 0) return UpdateError::noEntry;
  if (auto ec = readEntry(archive.get(), 0, maxEntryBytes, out.executable)) return ec;

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive.get(), 0, 0, &opsys, &attributes) != 0)
    return UpdateError::damagedArchive;
  // The upper 16 bits hold the Unix st_mode: 0x81ED0000 gives 0100755, and the mask leaves 0755,
  // dropping the file type and any setuid bit.
  if (opsys == ZIP_OPSYS_UNIX) out.mode = (attributes >> 16) & 0777u;

  const zip_int64_t signatureIndex = zip_name_locate(archive.get(), RELEASE_SIGNATURE_ENTRY, ZIP_FL_ENC_RAW);
  // -1 means no such entry and 0 is the executable itself; both leave the signature unset, which
  // verification reports as noSignature.
  if (signatureIndex > 0) {
    std::string signature;
    // An oversized signature becomes badSignature, since tooLarge speaks of the release itself and
    // is classified differently.
    if (auto ec = readEntry(archive.get(), static_cast<zip_uint64_t>(signatureIndex), MAX_SIGNATURE_BYTES, signature))
      return ec == UpdateError::tooLarge ? make_error_code(UpdateError::badSignature) : ec;
    out.signature = std::move(signature);
  }
  return {};
}

}  // namespace qv
