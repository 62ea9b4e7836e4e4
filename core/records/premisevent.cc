/*
 * Holds the list of event types, tests an event's type against it, and writes events as JSON
 * objects with a fixed member order.
 */
#include "core/records/premisevent.h"

#include "platform/strings.h"

namespace qrw {

const std::vector<std::string>& EventTypes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> kTypes = {
      "ingest",       "validation", "fixity_generation", "fixity_check",
      "identifier_assignment", "quarentine", "delete_action"};
  return kTypes;
}

bool PremisEvent::EventTypeValid() const {
  // Only the event's side is lowered, so entries of the list must be lower case to match.
  const std::string lower = AsciiLower(EventType);
  for (const std::string& type : EventTypes()) {
    if (lower == type) return true;
  }
  return false;
}

void to_json(nlohmann::ordered_json& j, const PremisEvent& e) {
  j = nlohmann::ordered_json::object();
  j["identifier"] = e.Identifier;
  j["type"] = e.EventType;
  j["date_time"] = e.DateTime.ToRFC3339();
  j["detail"] = e.Detail;
  j["outcome"] = e.Outcome;
  j["outcome_detail"] = e.OutcomeDetail;
  j["object"] = e.Object;
  j["agent"] = e.Agent;
  j["outcome_information"] = e.OutcomeInformation;
}

}  // namespace qrw
