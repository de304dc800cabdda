/*
 * Wraps PCRE2 so that compiled patterns and match data have owners that free them. A Pattern
 * compiles its expression once; a Matcher runs it over a text under its match limit and turns the
 * raw offsets into byte spans. Finding nothing is an ordinary empty result, while a bad expression
 * or another library error throws EngineError. Each search overwrites the Matcher's data, so two
 * threads may share a Pattern but not a Matcher.
 */
#include "service/library/source_pattern.hpp"

#include "engine/errors/errors.hpp"

#include <memory>
#include <new>

namespace torvik::library {

namespace {

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  // A negative length means that PCRE2 does not know the code or the text does not fit the buffer,
  // so the bare number is reported.
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

}  // namespace

Pattern::Pattern(std::string expression, PatternOptions options) : expression_(std::move(expression)) {
  // The smart pointer frees the context when a throw below leaves the constructor, since ~Pattern
  // does not run then.
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  // PCRE2's default line end is chosen when the library is built; setting it here keeps "^", "$"
  // and "." the same on every machine.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.multi_line) flags |= PCRE2_MULTILINE;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression_.data()), expression_.size(), flags, &error,
                        &error_offset, context.get());
  if (code_ == nullptr) {
    throw EngineError("pattern " + expression_ + " does not compile at offset " + std::to_string(error_offset) +
                      ": " + pcre2_message(error));
  }
  // Machine code where the library has it; a pattern without it runs in the interpreter with the
  // same results and the same match limit.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

// A moved-from Pattern holds a null pointer, which pcre2_code_free accepts.
Pattern::~Pattern() { pcre2_code_free(code_); }

Matcher::Matcher() {
  data_ = pcre2_match_data_create(kMaxGroups + 1, nullptr);
  context_ = pcre2_match_context_create(nullptr);
  if (data_ == nullptr || context_ == nullptr) {
    // The destructor does not run after a throwing constructor, so whichever half was created is
    // freed here; both functions accept null.
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(context_, kMatchLimit);
}

Matcher::~Matcher() {
  pcre2_match_data_free(data_);
  pcre2_match_context_free(context_);
}

std::optional<Match> Matcher::find(const Pattern& pattern, std::string_view text, std::size_t offset) {
  // With the UTF check off, ill-formed text or an offset inside a character is undefined
  // behaviour, so callers must rule out both.
  const int rc = pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                             PCRE2_NO_UTF_CHECK, data_, context_);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT) {
    throw EngineError("internal error: the pattern " + pattern.expression() + " reached its match limit of " +
                      std::to_string(kMatchLimit) + " steps");
  }
  if (rc < 0) throw EngineError("internal error: the pattern " + pattern.expression() + ": " + pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
  const std::uint32_t pairs = pcre2_get_ovector_count(data_);
  Match match;
  match.whole = {ovector[0], ovector[1], true};
  for (std::uint32_t g = 1; g < pairs && g <= kMaxGroups; ++g) {
    // rc is the highest group that took part plus one. If groups 1 and 3 matched, rc is 4 and
    // group 2 has unset offsets, so it stays unmatched. Patterns must keep to kMaxGroups groups:
    // if a higher one took part, rc would be 0 and no group would be recorded.
    if (static_cast<int>(g) < rc && ovector[2 * g] != PCRE2_UNSET) {
      match.groups[g - 1] = {ovector[2 * g], ovector[2 * g + 1], true};
    }
  }
  return match;
}

std::vector<Match> Matcher::find_all(const Pattern& pattern, std::string_view text) {
  std::vector<Match> matches;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    std::optional<Match> match = find(pattern, text, offset);
    if (!match) break;
    matches.push_back(*match);
    offset = match->whole.end;
    if (match->whole.end == match->whole.begin) {
      // An empty match: the next search starts one code point further on.
      if (offset == text.size()) break;
      // Without this step the same empty match would be found forever. The loop after it passes
      // continuation bytes, so the offset lands on the start of a character.
      ++offset;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0u) == 0x80u) ++offset;
    }
  }
  return matches;
}

}  // namespace torvik::library
