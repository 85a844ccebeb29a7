/*
 * Keeps one Markdown checklist per owner in memory and lets a model create, tick, read and clear
 * it. Execute reads the loosely typed parameters, derives the owner key from the call and hands
 * both to run, which does the work synchronously. The plan is stored as plain text and split into
 * lines on each use, so a task is addressed by its line number. Both ways of storing a new plan
 * strip it and keep no blank one, which is why an empty string can stand for "no plan" throughout.
 */
#include "tools/task_plan_skill.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <vector>

#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace text = platform::text;

namespace {

// Both markers are matched literally, so a box written in another form, such as "- [X]", is not
// recognised as done.
const char* kOpen = "- [ ]";
const char* kDone = "- [x]";

// The position in this list is the task index, so a heading or a blank line inside the plan takes
// up an index as well.
std::vector<std::string> lines_of(const std::string& plan) { return text::split(plan, "\n"); }

std::string without_dash(const std::string& line) { return text::lstrip(line, "- \t"); }

}  // namespace

TaskPlanSkill::TaskPlanSkill() {
  name = "task-plan";
  description =
      "Task plan management. For complex tasks (more than 3 steps), create a plan first, then execute it "
      "step by step and update each step's status.";
  category = "planning";
  parameters = {
      SkillParameter("action", "string",
                     "Action: create = create a plan, update = update a status, get = show the plan, clear = clear the plan",
                     true, std::nullopt, std::vector<std::string>{"create", "update", "get", "clear"}),
      SkillParameter("plan", "string",
                     "Task list in Markdown (required for create, e.g. - [ ] Step1\\n- [ ] Step2)", false,
                     Json("")),
      SkillParameter("task_index", "integer", "Task index (required for update, starting from 0)", false,
                     Json(-1)),
      SkillParameter("completed", "boolean", "Whether the task is completed (required for update)", false, Json(true)),
  };
}

std::string TaskPlanSkill::owner_of(const SkillCall& call) {
  // A session's plans and an agent's (a workflow run has no session) never
  // share a key: a session an agent names like another agent's path reaches
  // only its own plan.
  if (!call.request.session_id.empty()) return "session:" + call.request.session_id;
  return "agent:" + call.agent_path;
}

std::string TaskPlanSkill::get_current_plan(const std::string& owner) const {
  auto it = plans_.find(owner);
  // Looks the owner up with find, since operator[] would add an empty entry for each owner that
  // merely asks and so raise plan_count.
  return it == plans_.end() ? std::string() : it->second;
}

// Blank text removes the owner's entry instead of storing it, so plan_count counts only owners
// that have a plan.
void TaskPlanSkill::set_plan(const std::string& plan_text, const std::string& owner) {
  std::string t = text::strip(plan_text);
  if (t.empty())
    plans_.erase(owner);
  else
    plans_[owner] = std::move(t);
}

platform::Task<SkillResult> TaskPlanSkill::execute(Json params, SkillCall call) {
  if (!params.is_object()) params = Json::object();
  // A negative index stands for "not given". Only update looks at it and refuses it there; the
  // other actions ignore it.
  long long index = -1;
  bool completed = true;
  try {
    // Models send the index as a number or as text, so both 2 and "2" are accepted. Text that does
    // not start with a number throws and fails the call, whichever action was asked for.
    if (auto it = params.find("task_index"); it != params.end() && !it->is_null())
      index = it->is_number() ? it->get<long long>() : std::stoll(it->get<std::string>());
    if (auto it = params.find("completed"); it != params.end() && it->is_boolean()) completed = it->get<bool>();
  } catch (const std::exception& e) {
    co_return SkillResult::failure(e.what());
  }
  // A call without an action falls back to "get", which changes nothing. Execute never suspends,
  // so reading a plan and writing it back happen in one go.
  co_return run(owner_of(call), platform::json::text_of(params, "action", "get"), platform::json::text_of(params, "plan", ""), index,
                completed);
}

SkillResult TaskPlanSkill::run(const std::string& owner, const std::string& action, const std::string& plan,
                               long long task_index, bool completed) {
  auto log = platform::get_logger("corvane.skills.task_plan");
  try {
    SkillResult r;
    if (action == "create") {
      std::string t = text::strip(plan);
      if (t.empty()) return SkillResult::failure("Creating a plan requires the plan parameter (a task list in Markdown)");
      // Replaces the plan the owner had before, including its ticks.
      plans_[owner] = t;
      auto count = lines_of(t).size();
      log->info("Task plan created: {} lines", count);
      r.data = {{"plan", t}, {"task_count", count}};
      r.message = "Task plan created, " + std::to_string(count) + " tasks";
      return r;
    }
    if (action == "update") {
      std::string current = get_current_plan(owner);
      if (current.empty()) return SkillResult::failure("There is no current task plan; create one first with action='create'");
      if (task_index < 0) return SkillResult::failure("Updating a task requires the task_index parameter (starting from 0)");
      auto lines = lines_of(current);
      // Negative values were refused above, so the cast to an unsigned index below cannot wrap.
      // With 3 lines, the valid indexes are 0 to 2.
      if (task_index >= static_cast<long long>(lines.size()))
        return SkillResult::failure("Task index " + std::to_string(task_index) + " is out of range (there are " +
                                    std::to_string(lines.size()) + " tasks)");
      // A reference into the vector: the edit below changes the line in place, and the join then
      // picks it up.
      std::string& line = lines[static_cast<std::size_t>(task_index)];
      const char* want = completed ? kDone : kOpen;
      const char* other = completed ? kOpen : kDone;
      // Completing "- [ ] Build" swaps the marker and gives "- [x] Build". A line that already has
      // the wanted marker stays as it is, so repeating an update does no harm. A line with no box,
      // such as "Build", gets the marker put in front.
      if (text::contains(line, other))
        line = text::replace_all(line, other, want, 1);
      else if (!text::contains(line, want))
        line = std::string(want) + " " + without_dash(line);
      plans_[owner] = text::join(lines, "\n");
      log->info("Task {} marked as {}", task_index, completed ? "complete" : "incomplete");
      r.data = {{"plan", plans_[owner]}, {"updated_index", task_index}, {"completed", completed}};
      r.message = "Task " + std::to_string(task_index) + " marked as " + (completed ? "complete" : "incomplete");
      return r;
    }
    if (action == "get") {
      std::string current = get_current_plan(owner);
      if (current.empty()) {
        r.data = {{"plan", ""}, {"task_count", 0}};
        r.message = "No current task plan";
        return r;
      }
      auto lines = lines_of(current);
      std::size_t done = 0;
      for (auto& l : lines)
        if (text::contains(l, kDone)) ++done;
      // Done lines over all lines: a plan of three lines with one ticked gives "1/3".
      std::string progress = std::to_string(done) + "/" + std::to_string(lines.size());
      r.data = {{"plan", current}, {"task_count", lines.size()}, {"completed_count", done}, {"progress", progress}};
      r.message = "Current plan: " + progress + " completed";
      return r;
    }
    if (action == "clear") {
      // Erasing an owner without a plan does nothing, so clear succeeds either way.
      plans_.erase(owner);
      log->info("Task plan cleared");
      r.data = {{"cleared", true}};
      r.message = "Task plan cleared";
      return r;
    }
    return SkillResult::failure("Unknown action: " + action + ". Supported actions: create, update, get, clear");
  } catch (const std::exception& e) {
    log->error("Task plan action {} failed: {}", action, e.what());
    return SkillResult::failure(e.what());
  }
}

}  // namespace corvane::tools
