// The OData service document ($metadata) of the simulated API: every
// catalogue table as an entity set with its fields, plus a few fields the
// catalogue does not know and one it has that the API no longer declares,
// so that tarnway-catalogue has something to find.
#include <string>
#include <string_view>

#include "tools/sim/sim.h"

namespace sim {

namespace {

// Only Text needs the key: a name ending in "_id" is declared as a GUID, so customer_id becomes
// Edm.Guid and city stays Edm.String. The return after the switch serves values outside the
// enumeration.
std::string_view edm_type(bc::Kind k, std::string_view key) {
  switch (k) {
    case bc::Kind::Text: return key.ends_with("_id") ? "Edm.Guid" : "Edm.String";
    case bc::Kind::Integer: return "Edm.Int32";
    case bc::Kind::Double: return "Edm.Decimal";
    case bc::Kind::Boolean: return "Edm.Boolean";
    case bc::Kind::Timestamp: return "Edm.DateTimeOffset";
    case bc::Kind::Date: return "Edm.Date";
    case bc::Kind::Time: return "Edm.TimeOfDay";
    case bc::Kind::Bytes: return "Edm.Binary";
  }
  return "Edm.String";
}

// Names are [a-z0-9_] and Edm type names: nothing to escape.
void property(std::string& out, std::string_view name, std::string_view type) {
  out += "        <Property Name=\"";
  out += name;
  out += "\" Type=\"";
  out += type;
  out += "\"/>\n";
}

}  // namespace

// Builds the document in two passes over the model's tables: an entity type for each, then an
// entity set that refers to that type by name. The enumeration at the top is the type of
// customer's zyn_status in Extra_fields, so the two names must agree.
std::string Metadata_document(const Model& model) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<edmx:Edmx Version=\"4.0\" xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\">\n"
      "  <edmx:DataServices>\n"
      "    <Schema Namespace=\"Microsoft.NAV\" xmlns=\"http://docs.oasis-open.org/odata/ns/edm\">\n"
      "      <EnumType Name=\"zynCustomerStatus\">\n"
      "        <Member Name=\"Active\" Value=\"0\"/>\n"
      "        <Member Name=\"On_x0020_Hold\" Value=\"1\"/>\n"
      "      </EnumType>\n";
  for (size_t t = 0; t < model.Table_count(); ++t) {
    const bc::Table_def& def = model.Def(int(t));
    out += "      <EntityType Name=\"";
    out += def.api_name;
    out += "\">\n        <Key><PropertyRef Name=\"system_id\"/></Key>\n";
    // Both flags start afresh for each table; they find the point where the run of own fields
    // ends.
    bool own_seen = false, extras_done = false;
    for (size_t i = 0; i < def.fields.size(); ++i) {
      const auto& f = def.fields[i];
      // The entity tag is an annotation on a row, not a property, so it is not declared.
      if (f.json_key == "@odata.etag") continue;
      const bool own = f.presence == bc::Presence::Optional;
      // The last own field is one the API has dropped.
      const bool last_own = own && (i + 1 == def.fields.size() || def.fields[i + 1].presence != bc::Presence::Optional);
      // Skipping here leaves own_seen alone. With own fields A and B before a common field C, A is
      // declared and sets the flag, B is dropped, and C triggers the extra fields.
      if (def.api_name == "customer" && last_own) continue;
      // Extra fields go between the last own field and the first common one after it. extras_done
      // stops a second own run from adding them twice; a table without own fields gets none.
      if (!own && own_seen && !extras_done) {
        for (const auto& x : Extra_fields())
          if (x.api_name == def.api_name) property(out, x.key, x.edm_type);
        extras_done = true;
      }
      own_seen = own_seen || own;
      property(out, f.json_key, f.json_key == "system_id" ? "Edm.Guid" : edm_type(f.kind, f.json_key));
    }
    out += "      </EntityType>\n";
  }
  out += "      <EntityContainer Name=\"NAV\">\n";
  for (size_t t = 0; t < model.Table_count(); ++t) {
    std::string_view api = model.Def(int(t)).api_name;
    out += "        <EntitySet Name=\"";
    out += api;
    out += "\" EntityType=\"Microsoft.NAV.";
    out += api;
    out += "\"/>\n";
  }
  out += "      </EntityContainer>\n    </Schema>\n  </edmx:DataServices>\n</edmx:Edmx>\n";
  return out;
}

// The table is static, so the returned span stays valid after the call. Metadata_document matches
// api_name exactly and writes edm_type as it stands, so a new named type here must also be
// declared in that document's head.
std::span<const Extra_field> Extra_fields() {
  static constexpr Extra_field k[] = {
      {"sales_header", "zyn_route_code", "Edm.String"},
      {"sales_header", "zyn_freight_amount", "Edm.Decimal"},
      {"sales_header", "zyn_is_dropship", "Edm.Boolean"},
      {"sales_header", "zyn_delivery_window_start", "Edm.TimeOfDay"},
      {"dimension_value", "zyn_region_group", "Edm.String"},
      {"dimension_value", "zyn_sort_order", "Edm.Int32"},
      {"gen_journal_line", "zyn_import_batch_id", "Edm.Guid"},
      {"gen_journal_line", "zyn_imported_at", "Edm.DateTimeOffset"},
      {"gen_journal_line", "zyn_value_date", "Edm.Date"},
      {"gen_journal_line", "zyn_attachment", "Edm.Binary"},
      {"customer", "zyn_status", "Microsoft.NAV.zynCustomerStatus"},
      {"customer", "zyn_tags", "Collection(Edm.String)"},
  };
  return k;
}

}  // namespace sim
