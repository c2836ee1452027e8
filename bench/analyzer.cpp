// Analyzer throughput: MB/s of text through the whole pipeline (profile 0:
// folding, compound parts, number words, stop words, stemming, ordering).
// English text comes from the WordNet glosses when the Debian package
// wordnet-base is installed, otherwise from a generated stand-in.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "fts/analyzer.h"

namespace {

// 4 MiB, the size at which each text builder stops adding; the last piece may carry the text
// slightly past it.
constexpr size_t kTextBytes = 4 << 20;

// Returns an empty string when none of the files can be opened, since getline then fails at once;
// english_text relies on that to fall back.
std::string wordnet_glosses() {
  std::string text;
  for (const char* file : {"/usr/share/wordnet/data.noun", "/usr/share/wordnet/data.verb",
                           "/usr/share/wordnet/data.adj", "/usr/share/wordnet/data.adv"}) {
    std::ifstream in(file);
    for (std::string line; text.size() < kTextBytes && std::getline(in, line);) {
      auto bar = line.find(" | ");
      if (line.empty() || line[0] == ' ' || bar == std::string::npos) continue;  // licence header
      // The gloss starts after the three characters of the separator: with the bar match at 40,
      // copying starts at 43.
      text.append(line, bar + 3);
      text += '\n';
    }
  }
  return text;
}

std::string generated_english() {
  const char* words[] = {"the", "analysis", "of", "running", "systems", "and", "their", "users'",
                         "e-mail", "twenty", "one", "2024", "state-of-the-art", "quickly", "data",
                         "is", "stored", "in", "camelCase", "C++", "connections", "a", "with"};
  // A fixed seed and plain modulo give the same text on every run, so results stay comparable.
  std::mt19937 rng(1);
  std::string text;
  while (text.size() < kTextBytes) {
    text += words[rng() % std::size(words)];
    text += (rng() % 12 == 0) ? ". " : " ";
  }
  return text;
}

const std::string& english_text() {
  static const std::string text = [] {
    std::string t = wordnet_glosses();
    // Glosses shorter than 1 MiB are dropped whole rather than topped up with generated words.
    return t.size() >= (1 << 20) ? t : generated_english();
  }();
  return text;
}

const std::string& mixed_text() {
  static const std::string text = [] {
    // The literal is split before "e" because a hex escape takes every hex digit that follows, and
    // "e" is one.
    const char* pieces[] = {"Stra\xC3\x9F" "e", "caf\xC3\xA9", "na\xC3\xAFve", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
                            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87",
                            "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3",
                            "don\xE2\x80\x99t", "search", "engines", "index", "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1",
                            "42", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"};
    std::mt19937 rng(2);
    std::string t;
    while (t.size() < kTextBytes) {
      t += pieces[rng() % std::size(pieces)];
      t += ' ';
    }
    return t;
  }();
  return text;
}

void run(benchmark::State& state, const std::string& text, unsigned profile) {
  // Built once before the loop, so its setup is not timed.
  qe::Tokenizer tokenizer = qe::make_tokenizer(qe::builtin_tokenizer_config(profile));
  // Analyze in document-sized pieces, as writes do.
  const size_t chunk = 2048;
  size_t tokens = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < text.size(); off += chunk) {
      // A cut landing on a UTF-8 continuation byte (10xxxxxx) moves forward to the next character
      // start, so no character is split, though a word may be.
      size_t end = std::min(text.size(), off + chunk);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      auto out = qe::analyze_text(tokenizer, std::string_view(text).substr(off, end - off));
      tokens += out.size();
      benchmark::DoNotOptimize(out.data());
      // The loop's increment adds chunk back, so the next piece starts exactly at end. With end at
      // 2049, off becomes 1 and then 2049. For a text shorter than chunk the unsigned subtraction
      // wraps and the addition undoes it.
      off = end - chunk;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // tokens sums over all iterations, hence the division.
  state.counters["tokens/iter"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

void BM_AnalyzeEnglish(benchmark::State& state) { run(state, english_text(), 0); }
void BM_AnalyzeEnglishProfile1(benchmark::State& state) { run(state, english_text(), 1); }
void BM_AnalyzeMixedScript(benchmark::State& state) { run(state, mixed_text(), 0); }

BENCHMARK(BM_AnalyzeEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeEnglishProfile1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeMixedScript)->Unit(benchmark::kMillisecond);

}  // namespace
