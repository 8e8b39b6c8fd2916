// Build tool: embeds a folder of built page files as a C++ source. Every file is
// Brotli-compressed under its key ("/" + its path in the folder), every script gets its
// policy hash over its uncompressed bytes, and the page table lists "/index.html" with no
// inline-script hashes. With an icon it also writes the 32 x 32 RGBA window icon and the
// desktop's PNG icons. The source is rewritten only when it changes.
//
//   embed_page <out.cpp> <symbol> [--icon <icon.png> <icon folder>] <folder>[=<key prefix>]...
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "util/base64.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

static std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

static std::string script_hash(const std::vector<unsigned char>& bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + nq::util::base64::encode(std::span<const uint8_t>(md, len)) + "'";
}

static std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

static void bytes_array(std::ostringstream& o, const std::string& name, const unsigned char* d,
                        size_t n) {
  o << "alignas(8) const uint8_t " << name << "[" << std::max<size_t>(n, 1) << "] = {";
  for (size_t i = 0; i < n; ++i) {
    if (i % 24 == 0) o << "\n";
    o << static_cast<unsigned>(d[i]) << ",";
  }
  if (n == 0) o << "0";
  o << "};\n";
}

// The icon: the window's 32 x 32 RGBA (made opaque over white) and PNGs for the desktop.
static bool icons(const fs::path& png, const fs::path& folder, std::vector<unsigned char>& rgba32) {
  int w = 0, h = 0, c = 0;
  unsigned char* px = stbi_load(png.c_str(), &w, &h, &c, 4);
  if (!px) return false;
  fs::create_directories(folder);
  for (int size : {32, 128, 256}) {
    std::vector<unsigned char> out(static_cast<size_t>(size) * size * 4);
    stbir_resize_uint8(px, w, h, 0, out.data(), size, size, 0, 4);
    if (size == 32) {
      for (size_t i = 0; i < out.size(); i += 4) {
        const unsigned a = out[i + 3];
        for (int k = 0; k < 3; ++k)
          out[i + k] = static_cast<unsigned char>((out[i + k] * a + 255 * (255 - a)) / 255);
        out[i + 3] = 255;
      }
      rgba32 = out;
    }
    const fs::path dst = folder / (std::to_string(size) + ".png");
    stbi_write_png(dst.c_str(), size, size, 4, out.data(), size * 4);
  }
  stbi_image_free(px);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: embed_page out.cpp symbol [--icon icon.png folder] dir[=prefix]...\n");
    return 2;
  }
  const fs::path out = argv[1];
  const std::string symbol = argv[2];
  int a = 3;
  fs::path icon, icon_dir;
  if (std::string(argv[a]) == "--icon" && argc > a + 3) {
    icon = argv[a + 1];
    icon_dir = argv[a + 2];
    a += 3;
  }
  // (file, key) pairs, by key.
  std::vector<std::pair<fs::path, std::string>> found;
  for (; a < argc; ++a) {
    std::string spec = argv[a], prefix;
    if (auto eq = spec.find('='); eq != std::string::npos) {
      prefix = spec.substr(eq + 1);
      spec = spec.substr(0, eq);
    }
    for (auto& e : fs::recursive_directory_iterator(spec))
      if (e.is_regular_file())
        found.emplace_back(e.path(), prefix + "/" + fs::relative(e.path(), spec).generic_string());
  }
  std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.second < y.second; });
  if (std::none_of(found.begin(), found.end(), [](auto& f) { return f.second == "/index.html"; })) {
    std::fprintf(stderr, "embed_page: no index.html to embed\n");
    return 1;
  }
  std::vector<fs::path> files;
  for (auto& f : found) files.push_back(f.first);

  std::ostringstream o;
  o << "// Made by embed_page from the built page; do not edit.\n"
       "#include <cstdint>\n#include \"app/protocol/assets.h\"\n\nnamespace {\n";
  std::vector<std::string> keys, hashes;
  std::vector<size_t> sizes, packed;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto raw = read_file(files[i]);
    std::vector<uint8_t> enc(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    size_t n = enc.size();
    if (!BrotliEncoderCompress(10, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               raw.data(), &n, enc.data())) {
      std::fprintf(stderr, "embed_page: cannot compress %s\n", files[i].c_str());
      return 1;
    }
    bytes_array(o, "k" + std::to_string(i), enc.data(), n);
    keys.push_back(found[i].second);
    sizes.push_back(raw.size());
    packed.push_back(n);
    const std::string ext = files[i].extension().string();
    if (ext == ".js" || ext == ".mjs") hashes.push_back(script_hash(raw));
  }
  std::vector<unsigned char> rgba;
  if (!icon.empty() && !icons(icon, icon_dir, rgba)) {
    std::fprintf(stderr, "embed_page: cannot read the icon %s\n", icon.c_str());
    return 1;
  }
  bytes_array(o, "kIcon", rgba.data(), rgba.size());
  o << "const quindrel_desktop::protocol::Asset kEntries[] = {\n";
  for (size_t i = 0; i < keys.size(); ++i)
    o << "  {" << cpp_string(keys[i]) << ", {k" << i << ", " << packed[i] << "}, " << sizes[i]
      << "},\n";
  o << "};\nconst std::string_view kHashes[] = {";
  for (auto& h : hashes) o << cpp_string(h) << ", ";
  if (hashes.empty()) o << "\"\"";
  o << "};\nconst quindrel_desktop::protocol::PageHashes kPages[] = {{\"/index.html\", {}}};\n"
       "}  // namespace\n\n";
  o << "namespace quindrel_desktop::protocol {\n"
    << "const AssetSet& " << symbol << "() {\n"
    << "  static const AssetSet set{kEntries, std::span<const std::string_view>(kHashes, "
    << hashes.size() << "), kPages};\n  return set;\n}\n"
    << "std::span<const uint8_t> " << symbol << "_icon() { return {kIcon, " << rgba.size()
    << "}; }\n}  // namespace quindrel_desktop::protocol\n";

  const std::string text = o.str();
  {
    std::ifstream old(out, std::ios::binary);
    const std::string before{std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()};
    if (before == text) return 0;
  }
  std::ofstream f(out, std::ios::binary);
  f << text;
  return f ? 0 : 1;
}
