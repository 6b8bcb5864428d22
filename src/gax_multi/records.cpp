// The JSON forms of the patterns' result records (written only).
#include "gax_json/record.hpp"
#include "gax_multi/patterns.hpp"

using gax_json::field;
using namespace gax_multi;

GAX_JSON_ENUM(gax_multi::SwarmMode, "SwarmMode", (gax_multi::SwarmMode::parallel, "parallel"),
              (gax_multi::SwarmMode::sequential, "sequential"), (gax_multi::SwarmMode::debate, "debate"))

GAX_JSON_RECORD(gax_multi::SwarmResult, "SwarmResult", field("task", &SwarmResult::task),
                field("outputs", &SwarmResult::outputs), field("final_summary", &SwarmResult::final_summary))

GAX_JSON_RECORD(gax_multi::PipelineResult, "PipelineResult", field("task", &PipelineResult::task),
                field("stages", &PipelineResult::stages), field("final_answer", &PipelineResult::final_answer))

GAX_JSON_RECORD(gax_multi::SupervisorResult, "SupervisorResult", field("task", &SupervisorResult::task),
                field("rounds", &SupervisorResult::rounds),
                field("supervisor_feedback", &SupervisorResult::supervisor_feedback),
                field("final_answer", &SupervisorResult::final_answer), field("approved", &SupervisorResult::approved))

GAX_JSON_RECORD(gax_multi::MapReduceResult, "MapReduceResult", field("task", &MapReduceResult::task),
                field("map_outputs", &MapReduceResult::map_outputs),
                field("reduced_answer", &MapReduceResult::reduced_answer))

GAX_JSON_RECORD(gax_multi::VoteResult, "VoteResult", field("task", &VoteResult::task),
                field("votes", &VoteResult::votes), field("winner", &VoteResult::winner),
                field("agreement_ratio", &VoteResult::agreement_ratio))

GAX_JSON_RECORD(gax_multi::MatchResult, "MatchResult", field("round", &MatchResult::round), field("a", &MatchResult::a),
                field("b", &MatchResult::b), field("winner", &MatchResult::winner),
                field("rationale", &MatchResult::rationale))

GAX_JSON_RECORD(gax_multi::TournamentResult, "TournamentResult", field("task", &TournamentResult::task),
                field("candidates", &TournamentResult::candidates), field("matches", &TournamentResult::matches),
                field("winner_name", &TournamentResult::winner_name),
                field("winner_answer", &TournamentResult::winner_answer), field("ranking", &TournamentResult::ranking))

GAX_JSON_RECORD(gax_multi::SubtaskRecord, "SubtaskRecord", field("name", &SubtaskRecord::name),
                field("task", &SubtaskRecord::task), field("tools", &SubtaskRecord::tools),
                field("result", &SubtaskRecord::result), field("success", &SubtaskRecord::success))

GAX_JSON_RECORD(gax_multi::SpawnSubtaskResult, "SpawnSubtaskResult", field("task", &SpawnSubtaskResult::task),
                field("final_answer", &SpawnSubtaskResult::final_answer),
                field("subtasks", &SpawnSubtaskResult::subtasks))
