// The entity sets of an OData service document ($metadata, CSDL XML) as the
// catalogue sees them: per entity set its properties with their Edm types and
// the catalogue kind each maps to. Read with the strict XML reader's limits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/xml.h"
#include "sync/bc/table_def.h"

namespace bc {

struct Metadata_property {
  std::string name;          // the key of the field in the API's rows
  std::string type;          // as declared, e.g. "Edm.Decimal" or "Microsoft.NAV.status"
  std::optional<Kind> kind;  // none when the type has no catalogue kind (collections, complex types)
};

struct Metadata_entity_set {
  std::string name;                           // the API name
  std::string entity_type;                    // qualified, as the container names it
  std::vector<Metadata_property> properties;  // declaration order, base types' first
};

// Entity sets in document order. An entity set whose type is not declared is an error.
platform::Result<std::vector<Metadata_entity_set>> Read_metadata(std::string_view xml,
                                                                 const platform::xml::Limits& limits = {});

std::optional<Kind> Kind_from_name(std::string_view name);

// The catalogue kind of a primitive Edm type ("Edm.Int32" -> Integer); none for other types.
std::optional<Kind> Kind_of_edm_type(std::string_view type);

}  // namespace bc
