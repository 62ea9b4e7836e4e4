// PREMIS events: what happened to a preserved file (ingest, fixity checks,
// identifier assignments...), as the registry Pellam records them.
#ifndef QRW_CORE_RECORDS_PREMISEVENT_H_
#define QRW_CORE_RECORDS_PREMISEVENT_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/timestamp.h"

namespace qrw {

// The valid event types, in this order: "ingest", "validation",
// "fixity_generation", "fixity_check", "identifier_assignment", "quarentine",
// "delete_action". The registry spells the sixth "quarentine".
const std::vector<std::string>& EventTypes();

struct PremisEvent {
  std::string Identifier;          // "identifier": the event's own identifier
  std::string EventType;           // "type": one of EventTypes()
  Timestamp DateTime;              // "date_time"
  std::string Detail;              // "detail": what was done, in words
  std::string Outcome;             // "outcome": such as success or failure
  std::string OutcomeDetail;       // "outcome_detail": e.g. "md5:<digest>"
  std::string Object;              // "object": the software that did it
  std::string Agent;               // "agent": a reference to that software
  std::string OutcomeInformation;  // "outcome_information"

  // Whether EventType, lower-cased (ASCII), is exactly one of EventTypes().
  bool EventTypeValid() const;
};

// The event as a JSON object, its members in field order with the keys above,
// the time in RFC 3339 form.
void to_json(nlohmann::ordered_json& j, const PremisEvent& e);

}  // namespace qrw

#endif  // QRW_CORE_RECORDS_PREMISEVENT_H_
