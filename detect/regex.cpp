#include "detect/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace velmora {

void Pcre2CodeDeleter::operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const noexcept {
    pcre2_match_context_free(context);
  }
};

// The limit and callout are set on every search, so one match context per
// thread serves every pattern; only the whole match is read, so one ovector
// pair does too.
struct MatchScratch {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context{
      pcre2_match_context_create(nullptr)};
};

struct CalloutBinding {
  RegexCallout callout;
  void* data;
};

int calloutTrampoline(pcre2_callout_block* block, void* binding) {
  const auto* b = static_cast<const CalloutBinding*>(binding);
  return b->callout(block->current_position, b->data) ? 0 : 1;
}

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t matchLimit, RegexCallout callout)
    : matchLimit_(matchLimit), callout_(callout) {
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  // Refuse the (*UTF) and (*UCP) start verbs, so the byte semantics hold
  // whatever the pattern text says.
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_USE_OFFSET_LIMIT, &error,
                            &errorOffset, nullptr));
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::runtime_error("regex: " + std::string(reinterpret_cast<const char*>(message)) +
                             " at offset " + std::to_string(errorOffset));
  }
  jit_ = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
}

RegexSearch Regex::search(std::string_view subject, size_t offset, void* calloutData,
                          size_t lastStart) const noexcept {
  RegexSearch result;
  if (offset > subject.size() || offset > lastStart) return result;
  thread_local MatchScratch scratch;
  if (!scratch.data || !scratch.context) {
    result.status = RegexSearch::Status::Failed;
    return result;
  }
  CalloutBinding binding{callout_, calloutData};
  pcre2_set_match_limit(scratch.context.get(), matchLimit_);
  pcre2_set_callout(scratch.context.get(), callout_ ? calloutTrampoline : nullptr, &binding);
  pcre2_set_offset_limit(scratch.context.get(), lastStart == kNoLimit ? PCRE2_UNSET : lastStart);
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, 0, scratch.data.get(),
                             scratch.context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return result;
  if (rc < 0) {
    result.status = RegexSearch::Status::Failed;
    return result;
  }
  // rc == 0 only says the ovector had no room for groups; the whole match is there.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data.get());
  result.status = RegexSearch::Status::Found;
  result.start = ovector[0];
  result.end = ovector[1];
  return result;
}

}  // namespace velmora
