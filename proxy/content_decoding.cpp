/*
 * Works out which single content coding a Content-Encoding value names and undoes gzip or deflate
 * chunk by chunk with zlib's inflate, stopping once the decoded total passes a limit.
 * contentCodingOf splits the value with codingNames and matches each name, ignoring ASCII case. A
 * ContentDecoder opens its gzip inflater when it is built; for deflate it waits in decode until
 * the first two bytes show zlib or bare data. Callers feed decode each piece of coded data and
 * call finish at the end. The first error is kept, and every later call returns false.
 */
#include "proxy/content_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace velmora {

namespace {

std::string_view trimmedCoding(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// `b` must already be lower case, since only the letters of `a` are folded: "GZip" matches "gzip".
bool sameCodingName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether two bytes begin zlib data: compression method 8 with a window of
// at most 32 KiB, and a check that makes the pair a multiple of 31.
bool zlibHeader(unsigned char first, unsigned char second) {
  // Example: 0x78 0x9c has method 8 and window field 7, and 0x789c = 30876 = 31 × 996, so it reads
  // as zlib data.
  return (first & 0x0f) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

}  // namespace

std::vector<std::string_view> codingNames(std::string_view fieldValue) {
  std::vector<std::string_view> names;
  while (!fieldValue.empty()) {
    const size_t comma = fieldValue.find(',');
    const std::string_view name = trimmedCoding(fieldValue.substr(0, comma));
    // With no comma left, this name was the last one and the loop ends.
    fieldValue = comma == std::string_view::npos ? std::string_view() : fieldValue.substr(comma + 1);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

ContentCoding contentCodingOf(std::string_view contentEncoding) {
  ContentCoding found = ContentCoding::identity;
  for (const std::string_view name : codingNames(contentEncoding)) {
    if (sameCodingName(name, "identity")) continue;
    ContentCoding coding = ContentCoding::unreadable;
    if (sameCodingName(name, "gzip") || sameCodingName(name, "x-gzip")) coding = ContentCoding::gzip;
    if (sameCodingName(name, "deflate")) coding = ContentCoding::deflate;
    // Codings applied one over another are not undone here.
    if (found != ContentCoding::identity) return ContentCoding::unreadable;
    found = coding;
  }
  return found;
}

std::string_view codingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::identity:
      return "identity";
    case ContentCoding::gzip:
      return "gzip";
    case ContentCoding::deflate:
      return "deflate";
    case ContentCoding::unreadable:
      break;
  }
  return "unknown";
}

struct ContentDecoder::Stream {
  z_stream z{};
  bool open = false;
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

ContentDecoder::ContentDecoder(ContentCoding coding, uint64_t limit)
    : coding_(coding), limit_(limit), stream_(std::make_unique<Stream>()) {
  if (coding_ == ContentCoding::gzip) {
    // 16 more than the window's bits: gzip's header and trailer.
    stream_->open = inflateInit2(&stream_->z, 15 + 16) == Z_OK;
    if (!stream_->open) error_ = "gzip decoder could not start";
  } else if (coding_ != ContentCoding::deflate) {
    error_ = std::string("cannot decode the ") + std::string(codingName(coding_)) + " coding";
  }
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::fail(std::string why) {
  // Only the first reason is kept.
  if (error_.empty()) error_ = std::move(why);
  return false;
}

bool ContentDecoder::decode(std::string_view coded, std::string& out) {
  if (!error_.empty()) return false;
  if (coded.empty()) return true;
  empty_ = false;
  if (!stream_->open) {
    // Deflate: zlib data as the coding's name says, or bare deflate data,
    // which the first two bytes tell apart.
    start_.append(coded);
    // A lone first byte waits until a second one arrives.
    if (start_.size() < 2) return true;
    const bool zlib = zlibHeader(static_cast<unsigned char>(start_[0]), static_cast<unsigned char>(start_[1]));
    stream_->open = inflateInit2(&stream_->z, zlib ? 15 : -15) == Z_OK;
    if (!stream_->open) return fail("deflate decoder could not start");
    const std::string first = std::move(start_);
    start_.clear();
    // The stream is now open, so this call takes the inflate path with the held bytes.
    return decode(first, out);
  }
  z_stream& z = stream_->z;
  std::array<unsigned char, 16384> piece;
  while (!coded.empty()) {
    // avail_in is a zlib uInt, so the input goes in pieces of at most 1 GiB.
    const size_t take = std::min<size_t>(coded.size(), size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    z.avail_in = static_cast<uInt>(take);
    coded.remove_prefix(take);
    for (;;) {
      if (ended_) {
        if (z.avail_in == 0) break;
        // Another gzip member follows; deflate data has one end only.
        if (coding_ != ContentCoding::gzip) return fail("data after the end of the deflate data");
        inflateReset(&z);
        ended_ = false;
      }
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      const int result = inflate(&z, Z_NO_FLUSH);
      const size_t got = piece.size() - z.avail_out;
      // produced_ never passes limit_, so the subtraction cannot wrap. With limit 100, produced 90
      // and got 16, 16 > 10 fails.
      if (got > limit_ - produced_) {
        return fail("decoded answer larger than " + std::to_string(limit_) + " bytes");
      }
      produced_ += got;
      out.append(reinterpret_cast<const char*>(piece.data()), got);
      if (result == Z_STREAM_END) {
        ended_ = true;
        // The ended_ check above then either stops on spent input or resets for a following gzip
        // member.
        continue;
      }
      if (result == Z_BUF_ERROR) break;  // needs more input
      if (result != Z_OK) {
        std::string why = "broken " + std::string(codingName(coding_)) + " data";
        if (z.msg != nullptr) why += std::string(" (") + z.msg + ")";
        return fail(std::move(why));
      }
      // Output room is left and no input remains, so nothing more can come out. A full buffer
      // loops again for pending output.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  }
  return true;
}

bool ContentDecoder::finish() {
  if (!error_.empty()) return false;
  // An empty body (a HEAD answer's, a 204's) holds nothing to decode.
  if (empty_ || ended_) return true;
  return fail(std::string(codingName(coding_)) + " data ended early");
}

}  // namespace velmora
