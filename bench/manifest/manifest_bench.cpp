// Benchmark of the manifest check as an update check runs it: verifyManifest, then
// parseManifest, on a full-size manifest (20000 entries, about 4 MiB) signed with a key made
// in the run.
//
//   manifest_bench generate DIR   writes manifest.json, manifest.json.sig and pub.txt into
//                                 DIR/french (names as generated) and DIR/ascii (the same
//                                 tree with ASCII names)
//   manifest_bench time DIR [N]   prints the medians over N runs (default 200) in ms of the
//                                 manifest in DIR
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/json_string.h"
#include "base/sha256.h"
#include "manifest/manifest.h"

namespace {

// A game's file tree: nested folders with French and English names, several kinds of files
// with sizes spread over six orders of magnitude, listed in sorted order as a publisher
// walking the folder would write them.
std::string makeManifest() {
  std::mt19937_64 rng(20261217);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> top = {"assets", "données", "scripts", "sons", "polices", "niveaux", "interface",
                                        "locales"};
  const std::vector<std::string> mid = {"images",      "textures",  "musique",   "effets",     "personnages",
                                        "décors",      "forêt",     "château",   "village",    "caverne",
                                        "ui",          "icônes",    "sprites",   "animations", "cinématiques",
                                        "chapitre-01", "chapitre-02", "chapitre-03", "boss",   "shaders",
                                        "hiver",       "été",       "marché",    "fontaine",   "tour-nord"};
  const std::vector<std::string> stem = {"arbre",   "chêne",  "pierre", "mur",      "porte",  "épée",
                                         "bouclier", "potion", "clé",    "coffre",   "herbe",  "nuage",
                                         "button",  "panel",  "cursor", "portrait", "ambiance", "pas",
                                         "cri",     "fanfare", "titre",  "carte",    "lumière", "ombre"};
  const std::vector<std::string> quality = {"haute-résolution", "basse-résolution", "variante-automne",
                                            "variante-hiver", "ombre-portée", "compressé", "sans-perte",
                                            "premier-plan", "arrière-plan", "animation-boucle"};
  const std::vector<std::string> ext = {"png", "webp", "ogg", "mp3", "js", "json", "woff2", "glsl", "atlas", "css"};

  std::vector<std::string> paths = {"index.html"};
  for (int i = 1; paths.size() < 20000; ++i) {
    std::string p = pick(top);
    const int depth = 4 + static_cast<int>(rng() % 5);
    for (int d = 0; d < depth; ++d) p.append("/").append(pick(mid));
    p.append("/").append(pick(stem)).append("_").append(pick(stem)).append("_").append(std::to_string(i % 997));
    p.append("_").append(pick(quality));
    if (rng() % 2 == 0) p.append("_").append(pick(quality));
    if (rng() % 3 == 0) p += "@2x";
    if (rng() % 4 == 0) p += "_normal";
    p.append(".").append(pick(ext));
    paths.push_back(std::move(p));
  }
  std::sort(paths.begin() + 1, paths.end());

  std::string out =
      "{\n  \"schema\": 1,\n  \"version\": 2026121701,\n  \"name\": \"Verdane — l'hiver des lanternes\",\n"
      "  \"date\": \"17 décembre 2026\",\n  \"notes\": [\n"
      "    \"Nouvelle région : la forêt d'Ombrelune et ses trois donjons.\",\n"
      "    \"Les sauvegardes sont plus rapides sur les disques lents.\",\n"
      "    \"Correction du son qui se coupait après une longue pause.\"\n  ],\n  \"files\": [\n";
  std::uniform_real_distribution<double> logSize(1.0, 5.3);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string seed = paths[i] + std::to_string(rng());
    const std::string hash = tw::sha256Hex(seed);
    const auto size = static_cast<int64_t>(std::pow(10.0, logSize(rng)));
    // One entry per line, as the publishing tool writes them.
    out += "    {\"p\": " + tw::jsonString(paths[i], tw::JsonEscapes::minimal) + ", \"h\": \"" + hash +
           "\", \"s\": " + std::to_string(size) +
           (i + 1 < paths.size() ? "},\n" : "}\n");
  }
  out +=
      "  ],\n  \"launcher\": {\n    \"version\": 2,\n    \"files\": {\n"
      "      \"darwin-amd64\": {\"url\": \"downloads/tamblewick-2-darwin-amd64\", \"h\": \"" +
      tw::sha256Hex("amd64") + "\", \"s\": 9123456},\n" +
      "      \"darwin-arm64\": {\"url\": \"downloads/tamblewick-2-darwin-arm64\", \"h\": \"" +
      tw::sha256Hex("arm64") + "\", \"s\": 8876543}\n    }\n  }\n}\n";
  return out;
}

// The same text with its accented Latin letters written without accents and any other
// character beyond ASCII as "-": the same tree as a publisher keeping to ASCII names would
// have it.
std::string asciiFolded(const std::string& text) {
  static constexpr std::string_view latin1 = "AAAAAAACEEEEIIIIDNOOOOO-OUUUUYTsaaaaaaaceeeeiiiidnooooo-ouuuuyty";
  static_assert(latin1.size() == 64);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
    } else if (c == 0xC3 && i + 1 < text.size()) {
      out += latin1[static_cast<unsigned char>(text[i + 1]) - 0x80];
      i += 2;
    } else {
      out += '-';
      i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
  }
  return out;
}

// Signs the manifest with a key made here and writes manifest.json, manifest.json.sig and
// pub.txt into dir.
int writeSigned(const std::string& dir, const std::string& manifest) {
  auto parsed = tw::parseManifest(manifest);
  if (!parsed) {
    std::fprintf(stderr, "generated manifest does not parse: %s\n", parsed.error().text.c_str());
    return 1;
  }
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t sigLen = sig.size();
  std::string pub(32, '\0');
  size_t pubLen = pub.size();
  const bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                                 reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1 &&
                  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pubLen) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) {
    std::fprintf(stderr, "signing failed\n");
    return 1;
  }
  if (auto made = tw::makeDirs(dir); !made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    return 1;
  }
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"manifest.json", manifest},
                                   {"manifest.json.sig", tw::encodeBase64(sig) + "\n"},
                                   {"pub.txt", tw::encodeBase64(pub)}}) {
    if (auto written = tw::writeAtomic(dir + "/" + name, text); !written) {
      std::fprintf(stderr, "%s\n", written.error().text.c_str());
      return 1;
    }
  }
  std::printf("%s: %zu bytes, %zu entries\n", dir.c_str(), manifest.size(), (*parsed)->Files.size());
  return 0;
}

// DIR/french: the tree as generated, with French names; DIR/ascii: the same tree in ASCII.
int generate(const std::string& dir) {
  const std::string manifest = makeManifest();
  if (int rc = writeSigned(dir + "/french", manifest)) return rc;
  return writeSigned(dir + "/ascii", asciiFolded(manifest));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int time(const std::string& dir, int runs) {
  const std::string manifest = slurp(dir + "/manifest.json");
  const std::string sig = slurp(dir + "/manifest.json.sig");
  const std::string pub = slurp(dir + "/pub.txt");
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> verify, parse, total;
  size_t sink = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = clock::now();
    const tw::Result<void> verified = tw::verifyManifest(manifest, sig, pub);
    const auto t1 = clock::now();
    auto m = tw::parseManifest(manifest);
    const auto t2 = clock::now();
    if (!verified || !m) {
      std::fprintf(stderr, "check failed: %s\n", !verified ? verified.error().text.c_str() : m.error().text.c_str());
      return 1;
    }
    sink += (*m)->Files.size();
    verify.push_back(ms(t1 - t0));
    parse.push_back(ms(t2 - t1));
    total.push_back(ms(t2 - t0));
  }
  std::printf("verify_ms %.3f parse_ms %.3f total_ms %.3f entries %zu\n", median(verify), median(parse),
              median(total), sink / static_cast<size_t>(runs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 3) return generate(argv[2]);
  if (mode == "time" && (argc == 3 || argc == 4)) return time(argv[2], argc == 4 ? std::atoi(argv[3]) : 200);
  std::fprintf(stderr, "usage: manifest_bench generate DIR | manifest_bench time DIR [runs]\n");
  return 2;
}
