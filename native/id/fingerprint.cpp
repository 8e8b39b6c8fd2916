/*
 * Turns a 32-byte fingerprint into hex, base-32 and word forms, and reads the base-32 form back.
 * Encoder and decoder share one alphabet and both take the highest bits first, so a full code or
 * link decodes to the bytes it came from. The display form and the words cover only the leading
 * bytes and cannot be turned back into a fingerprint. Grouping is added after encoding, and the
 * decoder skips the separators again.
 */
#include "native/id/fingerprint.h"

#include "native/crypto/secure.h"

namespace nq::id {

// Not in alphabetical order throughout: "velvet", "walrus" and "yellow" stand between "elbow" and
// "ember". Sorting the list would change the words shown, for instance for byte 0x5A, which is
// "velvet" by its position 90.
const std::array<std::string_view, 256> kWords = {
    "anchor",   "apple",   "arrow",   "artist",  "aspect",   "atlas",   "autumn",  "avenue",
    "bacon",    "badge",   "bamboo",  "banjo",   "barrel",   "basket",  "beacon",  "bishop",
    "blanket",  "blossom", "bonus",   "border",  "bottle",   "boxer",   "branch",  "bridge",
    "bronze",   "bucket",  "buffalo", "bundle",  "butter",   "cabin",   "cactus",  "camera",
    "candle",   "canvas",  "canyon",  "cargo",   "carpet",   "castle",  "cedar",   "cement",
    "census",   "chapel",  "cheese",  "cherry",  "chimney",  "circus",  "clever",  "clinic",
    "cobra",    "cockpit", "cocoa",   "coffee",  "collar",   "comet",   "compass", "copper",
    "coral",    "cotton",  "cousin",  "cowboy",  "crayon",   "credit",  "cricket", "crimson",
    "crystal",  "cuckoo",  "curtain", "cyclone", "dagger",   "dancer",  "dealer",  "decade",
    "denim",    "dentist", "desert",  "diamond", "diesel",   "digital", "dinner",  "dolphin",
    "domain",   "donkey",  "dragon",  "drawer",  "driver",   "eagle",   "echo",    "edition",
    "effort",   "elbow",   "velvet",  "walrus",  "yellow",   "ember",   "empire",  "energy",
    "engine",   "escape",  "estate",  "ethics",  "evening",  "exhibit", "expert",  "fabric",
    "falcon",   "fantasy", "farmer",  "feather", "fiber",    "fiction", "figure",  "filter",
    "finger",   "fitness", "flavor",  "flower",  "flute",    "forest",  "fossil",  "fountain",
    "fragment", "frost",   "funnel",  "gallery", "garden",   "garlic",  "gazette", "gecko",
    "gentle",   "geyser",  "ginger",  "glacier", "glider",   "golden",  "granite", "gravel",
    "guitar",   "gymnast", "hammer",  "hamster", "harbor",   "harvest", "hazel",   "helmet",
    "heron",    "hexagon", "hickory", "hollow",  "honey",    "hornet",  "hostel",  "hunter",
    "igloo",    "impact",  "indigo",  "insect",  "island",   "ivory",   "jacket",  "jaguar",
    "jasmine",  "jelly",   "jersey",  "jigsaw",  "jockey",   "journal", "jungle",  "junior",
    "kangaroo", "kayak",   "kernel",  "kettle",  "keyboard", "kingdom", "kitten",  "koala",
    "ladder",   "lagoon",  "lantern", "laptop",  "laser",    "lattice", "lava",    "lemon",
    "leopard",  "lever",   "lilac",   "linen",   "lizard",   "lobster", "locker",  "lotus",
    "lumber",   "lyric",   "magnet",  "mammoth", "walnut",   "mango",   "zebra",   "maple",
    "marble",   "tiger",   "violin",  "mascot",  "meadow",   "medal",   "melody",  "mentor",
    "mercury",  "mermaid", "meteor",  "method",  "mirror",   "mixture", "module",  "moment",
    "monarch",  "monkey",  "mosaic",  "motor",   "muffin",   "museum",  "mustard", "nature",
    "nectar",   "needle",  "neon",    "nickel",  "nomad",    "noodle",  "notion",  "nugget",
    "nutmeg",   "oasis",   "object",  "ocean",   "octave",   "octopus", "olive",   "onion",
    "opera",    "orbit",   "orchid",  "organ",   "otter",    "oxygen",  "oyster",  "packet",
    "paddle",   "palace",  "panda",   "panther", "papaya",   "paprika", "parade",  "parcel",
};

namespace {

// Top 5 pending bits first; a last partial group is padded with zero bits.
std::string base32(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // At most 4 bits are pending here, so 12 bits matter after the shift. Older bits run off the
    // top of the unsigned value or are masked out below.
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1F]);
    }
  }
  // The byte 0xFF first gives 31, "Z"; its last 3 bits are moved up by 2 to give 28, "W". For 32
  // bytes one bit is left after 51 symbols, so the last symbol is "0" or "G".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1F]);
  return out;
}

// Crockford decoding: case-blind, O reads as 0, I and L as 1; U is not a symbol.
int symbol_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Folded to upper case first, because the alphabet and the special cases below hold only
  // capitals: "g" becomes "G" and gives 16.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return -1;
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  if (c == 'U') return -1;
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::string grouped(const std::string& code) {
  std::string out;
  out.reserve(code.size() + code.size() / 4);
  for (size_t i = 0; i < code.size(); ++i) {
    // The test on i keeps a dash from leading the text, and none follows the last group: 52
    // symbols become 13 groups with 12 dashes, 64 characters.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(code[i]);
  }
  return out;
}

}  // namespace

std::string Fingerprint::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string Fingerprint::to_code() const { return base32(bytes.data(), bytes.size()); }

std::string Fingerprint::to_grouped_code() const { return grouped(to_code()); }

std::string Fingerprint::to_uri() const { return "nq://" + to_code(); }

// 10 bytes are 80 bits, exactly 16 symbols without padding, so this equals the start of the
// grouped code. from_uri rejects it as too short.
std::string Fingerprint::to_display() const { return grouped(base32(bytes.data(), 10)); }

std::string Fingerprint::to_words() const { return words_from_bytes(bytes.data(), bytes.size()); }

bool Fingerprint::operator==(const Fingerprint& other) const {
  return crypto::secure_equals(bytes.data(), other.bytes.data(), bytes.size());
}

bool Fingerprint::from_uri(std::string_view text, Fingerprint& out) {
  static constexpr std::string_view kPrefix = "nq://";
  // The prefix is matched in lower case and at the very start only. Otherwise it stays in the
  // text, and its ":" makes the decoding fail.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());

  std::array<uint8_t, 32> result{};
  size_t produced = 0;
  size_t symbols = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    // Checked before anything is stored: 52 symbols carry 260 bits, so `produced` cannot pass 32
    // and the write into `result` stays in range.
    if (++symbols > 52) return false;
    int v = symbol_value(c);
    if (v < 0) return false;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      // With "ZW", acc is 31 * 32 + 28 = 1020 in 10 bits; shifting by 2 gives the byte 255, and
      // the mask keeps the 2 bits not yet used.
      bits -= 8;
      result[produced++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // 52 symbols give exactly 32 bytes; the 4 bits left over are ignored.
  if (symbols != 52 || produced != 32) return false;
  // Assigned only after the whole text has passed, which is what leaves `out` unchanged on
  // failure. Different texts can give the same bytes, through case, separators or the ignored
  // bits.
  out.bytes = result;
  return true;
}

std::string words_from_bytes(const uint8_t* bytes, size_t count) {
  std::string out;
  size_t n = count < 4 ? count : 4;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    // The table has a slot for each possible byte value, so the index needs no check. Bytes 0, 1,
    // 2, 3 give "anchor apple arrow artist".
    out.append(kWords[bytes[i]]);
  }
  return out;
}

}  // namespace nq::id
