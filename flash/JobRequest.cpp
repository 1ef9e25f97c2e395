#include "flash/JobRequest.h"

#include <array>
#include <utility>

namespace flash {
namespace {

constexpr std::array<std::pair<JobOp, const char*>, 10> OpNames{{
    {JobOp::List, "list"},
    {JobOp::Write, "write"},
    {JobOp::Read, "read"},
    {JobOp::Verify, "verify"},
    {JobOp::Erase, "erase"},
    {JobOp::BlankCheck, "blank-check"},
    {JobOp::Recover, "recover"},
    {JobOp::Analyze, "analyze"},
    {JobOp::Calibrate, "calibrate"},
    {JobOp::DescribedUpload, "described-upload"},
}};

}  // namespace

const char* jobOpName(JobOp op) {
  for (const auto& [o, name] : OpNames) {
    if (o == op) return name;
  }
  return "";
}

std::optional<JobOp> jobOpFromName(std::string_view name) {
  for (const auto& [o, n] : OpNames) {
    if (name == n) return o;
  }
  return std::nullopt;
}

}  // namespace flash
