/*
 * Turns the output of git diff --numstat -z into a list of changed files and writes a report as
 * JSON. parse_numstat_z cuts the text at its NULs and reads the pieces as records, skipping
 * malformed ones. add_totals has to run once the file list is filled and before report_json, which
 * copies the totals as they stand.
 */
#include "workspace_diff/report.hpp"

#include <charconv>
#include <limits>

#include "util/text.hpp"

namespace holvik::workspace_diff {
namespace {

uint32_t parse_count(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars accepts no plus sign, hence the strip above, and stops quietly at the first
  // non-digit: "12x" leaves end short of the field and so counts as 0, as do "-" and "4294967296".
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  // Compares before adding, since the sum could wrap: with b = 10, any a above 4294967285 gives
  // the maximum.
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

const char* kind_name(DiffKind kind) {
  switch (kind) {
    case DiffKind::git: return "git";
    case DiffKind::non_git: return "non_git";
    case DiffKind::error: return "error";
  }
  return "error";
}

}  // namespace

// Only the first two tabs split the record, so a path may itself hold tabs.
std::optional<DiffFile> parse_numstat_record(std::string_view record) {
  size_t first = record.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = record.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view added = record.substr(0, first);
  std::string_view deleted = record.substr(first + 1, second - first - 1);
  DiffFile file;
  file.path = util::lossy_utf8(record.substr(second + 1));
  file.additions = parse_count(added);
  file.deletions = parse_count(deleted);
  file.status = added == "-" || deleted == "-" ? "binary" : "modified";
  return file;
}

std::vector<std::string_view> nul_fields(std::string_view output) {
  std::vector<std::string_view> fields;
  while (!output.empty()) {
    size_t end = output.find('\0');
    if (end != 0) fields.push_back(output.substr(0, end));
    // Without this break, npos + 1 would wrap to 0 and an unterminated last field would be read
    // forever.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return fields;
}

std::vector<DiffFile> parse_numstat_z(std::string_view output) {
  const std::vector<std::string_view> fields = nul_fields(output);
  std::vector<DiffFile> files;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto file = parse_numstat_record(fields[i]);
    if (!file) continue;
    // A rename leaves the path empty and puts the old and new names in the next two fields: "a.c"
    // and "b.c" become "a.c => b.c".
    if (file->path.empty()) {
      if (i + 2 >= fields.size()) break;  // cut short: the names do not follow
      file->path = util::lossy_utf8(fields[i + 1]) + " => " + util::lossy_utf8(fields[i + 2]);
      i += 2;
    }
    files.push_back(std::move(*file));
  }
  return files;
}

void add_totals(DiffReport& report) {
  // Starts from zero so that a second call does not count twice.
  report.total_additions = report.total_deletions = 0;
  for (const auto& f : report.files_changed) {
    report.total_additions = saturating_add(report.total_additions, f.additions);
    report.total_deletions = saturating_add(report.total_deletions, f.deletions);
  }
}

Json report_json(const DiffReport& report) {
  Json out = Json::object();
  out["workspace_path"] = report.workspace_path;
  out["kind"] = kind_name(report.kind);
  if (report.baseline_ref) out["baseline_ref"] = *report.baseline_ref;
  Json files = Json::array();
  for (const auto& f : report.files_changed) {
    Json file = Json::object();
    file["path"] = f.path;
    file["additions"] = f.additions;
    file["deletions"] = f.deletions;
    file["status"] = f.status;
    files.push_back(std::move(file));
  }
  out["files_changed"] = std::move(files);
  out["total_additions"] = report.total_additions;
  out["total_deletions"] = report.total_deletions;
  return out;
}

}  // namespace holvik::workspace_diff
