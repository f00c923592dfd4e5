/*
 * Turns an OData metadata document into a flat list of entity sets with their properties and
 * catalogue kinds. A first pass over the schemas indexes entity types, enums and type definitions
 * by name and collects the entity sets. A second pass resolves each set's type and gathers its
 * properties, inherited ones included. The index points into the parsed document, which has to
 * stay alive until both passes are done. The first problem found ends the reading with an error,
 * and no partial list is returned.
 */
#include "sync/bc/metadata.h"

#include <map>
#include <set>

namespace bc {

using platform::Error;
using platform::Fail;
using platform::xml::Element;

// Inverts Kind_name by trying each listed kind; a kind added to the enum is not found by name
// until it is listed here too.
std::optional<Kind> Kind_from_name(std::string_view name) {
  for (Kind k :
       {Kind::Text, Kind::Integer, Kind::Double, Kind::Boolean, Kind::Timestamp, Kind::Date, Kind::Time, Kind::Bytes})
    if (Kind_name(k) == name) return k;
  return std::nullopt;
}

// The match is exact and case-sensitive, so "Collection(Edm.String)" has no kind.
std::optional<Kind> Kind_of_edm_type(std::string_view type) {
  static const std::map<std::string_view, Kind, std::less<>> m = {{"Edm.String", Kind::Text},
                                                                  {"Edm.Guid", Kind::Text},
                                                                  {"Edm.Duration", Kind::Text},
                                                                  {"Edm.Byte", Kind::Integer},
                                                                  {"Edm.SByte", Kind::Integer},
                                                                  {"Edm.Int16", Kind::Integer},
                                                                  {"Edm.Int32", Kind::Integer},
                                                                  {"Edm.Int64", Kind::Integer},
                                                                  {"Edm.Decimal", Kind::Double},
                                                                  {"Edm.Double", Kind::Double},
                                                                  {"Edm.Single", Kind::Double},
                                                                  {"Edm.Boolean", Kind::Boolean},
                                                                  {"Edm.DateTimeOffset", Kind::Timestamp},
                                                                  {"Edm.Date", Kind::Date},
                                                                  {"Edm.TimeOfDay", Kind::Time},
                                                                  {"Edm.Binary", Kind::Bytes},
                                                                  {"Edm.Stream", Kind::Bytes}};
  auto it = m.find(type);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

namespace {

// Returns the first direct child with that local name; the pointer is valid only as long as `e`
// is.
const Element* child(const Element& e, std::string_view local) {
  for (const auto& c : e.children)
    if (c.LocalName() == local) return &c;
  return nullptr;
}

// Names from the document, cut short for error texts.
std::string clip(const std::string& s) { return s.size() <= 80 ? s : s.substr(0, 80) + "..."; }

// A missing attribute and an empty one both give "", so callers test for empty.
std::string attr(const Element& e, std::string_view name) {
  const std::string* v = e.Attr(name);
  return v ? *v : std::string();
}

// Names are stored bare, namespace-qualified and alias-qualified, so a reference in one of these
// forms is found by plain lookup.
struct Schemas {
  std::map<std::string, const Element*, std::less<>> entity_types;  // by qualified and alias-qualified name
  std::set<std::string, std::less<>> enum_types;
  std::map<std::string, std::string, std::less<>> type_definitions;  // name -> underlying type
  std::vector<std::pair<std::string, std::string>> entity_sets;      // name, type
};

// Type definitions are followed one step: one over "Edm.Decimal" gives Double, while one over
// another definition gives none.
std::optional<Kind> kind_of(const Schemas& s, std::string_view type) {
  if (auto k = Kind_of_edm_type(type)) return k;
  if (s.enum_types.count(type)) return Kind::Text;
  if (auto it = s.type_definitions.find(type); it != s.type_definitions.end()) return Kind_of_edm_type(it->second);
  return std::nullopt;
}

// Recurses into the base type before adding the type's own properties, which puts inherited ones
// first. On an error `out` may be partly filled, and the caller discards it.
platform::Error add_properties(const Schemas& s, const Element& type, std::vector<Metadata_property>& out, int depth) {
  // The entity set's own type is depth 0, so up to 16 base types are followed. This also ends a
  // cycle such as A based on B based on A.
  if (depth > 16)
    return Error::New("entity type " + clip(attr(type, "Name")) + ": base types nested too deeply or in a cycle");
  if (const std::string* base = type.Attr("BaseType")) {
    auto it = s.entity_types.find(*base);
    if (it == s.entity_types.end())
      return Error::New("entity type " + clip(attr(type, "Name")) + ": base type not declared");
    if (auto e = add_properties(s, *it->second, out, depth + 1)) return e;
  }
  for (const auto& p : type.children) {
    // Keys, navigation properties and annotations are children too and are skipped.
    if (p.LocalName() != "Property") continue;
    Metadata_property mp{attr(p, "Name"), attr(p, "Type"), std::nullopt};
    if (mp.name.empty() || mp.type.empty())
      return Error::New("entity type " + clip(attr(type, "Name")) + ": a property without a name or type");
    // A type without a kind is no error: the property is kept with an empty kind.
    mp.kind = kind_of(s, mp.type);
    out.push_back(std::move(mp));
  }
  return {};
}

}  // namespace

platform::Result<std::vector<Metadata_entity_set>> Read_metadata(std::string_view xml,
                                                                 const platform::xml::Limits& limits) {
  auto doc = platform::xml::Parse(xml, limits);
  if (!doc) return Fail(doc.error());
  if (doc->LocalName() != "Edmx") return Fail("not an OData metadata document: the root element is not Edmx");
  const Element* services = child(*doc, "DataServices");
  if (!services) return Fail("metadata document without DataServices");

  // All schemas are indexed before anything is resolved, since a set or base type may refer to a
  // type declared later or in another schema.
  Schemas s;
  for (const auto& schema : services->children) {
    if (schema.LocalName() != "Schema") continue;
    const std::string ns = attr(schema, "Namespace"), alias = attr(schema, "Alias");
    // With namespace "A.B" and alias "X", the name "customer" is stored as "customer",
    // "A.B.customer" and "X.customer".
    auto names = [&](const std::string& n) {
      std::vector<std::string> out{n};
      if (!ns.empty()) out.push_back(ns + "." + n);
      if (!alias.empty()) out.push_back(alias + "." + n);
      return out;
    };
    for (const auto& e : schema.children) {
      const auto local = e.LocalName();
      const std::string name = attr(e, "Name");
      if (local == "EntityType" && !name.empty()) {
        // emplace keeps the first entry, so when two schemas declare the same bare name, that name
        // means the earlier type; the qualified names still tell them apart.
        for (auto& n : names(name)) s.entity_types.emplace(n, &e);
      } else if (local == "EnumType" && !name.empty()) {
        for (auto& n : names(name)) s.enum_types.insert(n);
      } else if (local == "TypeDefinition" && !name.empty()) {
        for (auto& n : names(name)) s.type_definitions.emplace(n, attr(e, "UnderlyingType"));
      } else if (local == "EntityContainer") {
        // Sets are only collected here, even nameless ones; the second pass rejects those.
        for (const auto& set : e.children)
          if (set.LocalName() == "EntitySet") s.entity_sets.emplace_back(attr(set, "Name"), attr(set, "EntityType"));
      }
    }
  }

  std::vector<Metadata_entity_set> out;
  std::set<std::string, std::less<>> seen;
  // Counts properties per set, not per type: two sets sharing a type of 100 properties add 200.
  size_t total = 0;
  for (const auto& [name, type] : s.entity_sets) {
    if (name.empty()) return Fail("an entity set without a name");
    if (!seen.insert(name).second) return Fail("entity set " + clip(name) + " is declared twice");
    auto it = s.entity_types.find(type);
    if (it == s.entity_types.end()) return Fail("entity set " + clip(name) + ": its entity type is not declared");
    Metadata_entity_set es{name, type, {}};
    if (auto e = add_properties(s, *it->second, es.properties, 0)) return Fail(e);
    // Entity sets share types: what they add up to is bounded as the document is.
    total += es.properties.size();
    if (total > limits.max_elements) return Fail("the entity sets declare more properties than the document may hold");
    // The views point into es.properties and must not be read once `es` has been moved. Inherited
    // properties are in the list, so a derived type repeating a base property is caught as well.
    std::set<std::string_view> names;
    for (const auto& p : es.properties)
      if (!names.insert(p.name).second)
        return Fail("entity set " + clip(name) + ": property " + clip(p.name) + " is declared twice");
    out.push_back(std::move(es));
  }
  return out;
}

}  // namespace bc
