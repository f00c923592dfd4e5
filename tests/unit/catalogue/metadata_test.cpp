// The $metadata reader: the strict XML underneath (what it accepts, what it
// refuses from a hostile document) and the CSDL it makes of a document.
#include "sync/bc/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/xml.h"

namespace {

using testing::HasSubstr;

// One document takes in many accepted forms, beginning with a UTF-8 byte order mark. Character
// references are resolved in attribute values: hexadecimal 41 and decimal 66 come out as A and B.
// The comment and the processing instruction leave no trace in the tree.
TEST(Xml, ReadsElementsAttributesTextAndReferences) {
  auto r = platform::xml::Parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c --><a:root x='1' y=\"a&amp;b&#x41;&#66;\n\">"
      "t&lt;1<![CDATA[<raw>&amp;]]><?pi x?><b/><c k=\"&quot;&apos;\"> \xC3\xA9 </c></a:root>\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "a:root");
  EXPECT_EQ(r->LocalName(), "root");
  EXPECT_EQ(*r->Attr("x"), "1");
  EXPECT_EQ(*r->Attr("y"), "a&bAB ");  // white space in attributes becomes a space
  EXPECT_EQ(r->Attr("z"), nullptr);
  // CDATA is taken literally, so the reference inside it stays as written while the one before it
  // is decoded. Text inside the child c stays with c and is not merged in here.
  EXPECT_EQ(r->text, "t<1<raw>&amp;");
  ASSERT_EQ(r->children.size(), 2u);
  EXPECT_EQ(r->children[0].name, "b");
  EXPECT_EQ(*r->children[1].Attr("k"), "\"'");
  EXPECT_EQ(r->children[1].text, " \xC3\xA9 ");
}

TEST(Xml, RefusesMalformedAndHostileDocuments) {
  struct Case {
    // The second member is matched as a part of the message, not as the whole of it.
    std::string doc, why;
  };
  std::string nested;
  // Each generated document breaks one limit. Forty nested elements pass the depth limit of 32 yet
  // stay below 50 elements; sixty empty ones and the root make 61 elements but go just two deep.
  for (int i = 0; i < 40; ++i) nested += "<a>";
  for (int i = 0; i < 40; ++i) nested += "</a>";
  std::string many = "<r>";
  for (int i = 0; i < 60; ++i) many += "<e/>";
  many += "</r>";
  const Case cases[] = {
      // Entity expansion and outside resources need a DTD: none is taken.
      {"<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r>&b;</r>", "document type declarations"},
      {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", "document type declarations"},
      {"<r>&xxe;</r>", "undefined entity"},
      {"<r a=\"&ext;\"/>", "undefined entity"},
      {"<r><!DOCTYPE x></r>", "declaration not accepted"},
      {"<r>&#0;</r>", "does not allow"},
      {"<r>&#x110000;</r>", "out of range"},
      {"<r>&#xD800;</r>", "does not allow"},
      {"<r>&#12a;</r>", "malformed character reference"},
      {"<r>&amp</r>", "malformed reference"},
      {nested, "nested too deeply"},
      {many, "too many elements"},
      {"<r a='1' a='2'/>", "repeated attribute"},
      {"<r a='1'b='2'/>", "white space expected"},
      {"<r a=1/>", "quoted attribute value"},
      {"<r a='<'/>", "'<' in attribute value"},
      {"<r>", "unterminated element"},
      {"<r></s>", "does not match"},
      {"<r/><s/>", "content after the root element"},
      {"", "no root element"},
      {"just text", "no root element"},
      {"<r>]]></r>", "']]>' in character data"},
      {"<r><![CDATA[x</r>", "unterminated CDATA"},
      {"<r><!-- x</r>", "unterminated comment"},
      {"<r>\x01</r>", "control character"},
      {"<r>\xC3</r>", "invalid UTF-8"},
      {"<r>\xEF\xBF\xBE</r>", "not allowed in XML"},
      {"<1r/>", "name expected"},
  };
  platform::xml::Limits lim;
  lim.max_depth = 32;
  lim.max_elements = 50;
  for (const auto& c : cases) {
    auto r = platform::xml::Parse(c.doc, lim);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_THAT(r.error().message(), HasSubstr(c.why)) << c.doc;
    // A refusal has to say where in the document it arose, whichever rule it comes from.
    EXPECT_THAT(r.error().message(), HasSubstr(" at line ")) << c.doc;
  }
  // The document is 13 bytes long, so it is refused for its size although it is well formed.
  lim.max_bytes = 8;
  auto big = platform::xml::Parse("<r>123456</r>", lim);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("larger than 8 bytes"));
  lim.max_attributes = 1;
  // The next document has 16 bytes. Under the limit of 8 left from above it would be refused for
  // its size, and the check would pass without reaching the attribute limit.
  lim.max_bytes = 100;
  EXPECT_FALSE(platform::xml::Parse("<r a='1' b='2'/>", lim));
}

// Types are referred to both by the full namespace and by its alias NAV, so both spellings have to
// resolve to the same schema. RefusesDocumentsItCannotTrust makes most of its bad documents by
// editing this text, so a change here can break the replacements there.
constexpr std::string_view kDoc = R"xml(<?xml version="1.0" encoding="utf-8"?>
<edmx:Edmx Version="4.0" xmlns:edmx="http://docs.oasis-open.org/odata/ns/edmx">
  <edmx:DataServices>
    <Schema Namespace="Microsoft.NAV" Alias="NAV" xmlns="http://docs.oasis-open.org/odata/ns/edm">
      <EnumType Name="status"><Member Name="Open" Value="0"/></EnumType>
      <TypeDefinition Name="money" UnderlyingType="Edm.Decimal"/>
      <EntityType Name="base"><Property Name="system_id" Type="Edm.Guid"/></EntityType>
      <EntityType Name="customer" BaseType="Microsoft.NAV.base">
        <Key><PropertyRef Name="system_id"/></Key>
        <Property Name="no" Type="Edm.String"/>
        <Property Name="balance" Type="NAV.money"/>
        <Property Name="state" Type="Microsoft.NAV.status"/>
        <Property Name="count" Type="Edm.Int64"/>
        <Property Name="ok" Type="Edm.Boolean"/>
        <Property Name="at" Type="Edm.DateTimeOffset"/>
        <Property Name="on" Type="Edm.Date"/>
        <Property Name="time" Type="Edm.TimeOfDay"/>
        <Property Name="pic" Type="Edm.Stream"/>
        <Property Name="tags" Type="Collection(Edm.String)"/>
        <NavigationProperty Name="lines" Type="Collection(Microsoft.NAV.line)"/>
      </EntityType>
      <EntityContainer Name="NAV">
        <EntitySet Name="customers" EntityType="NAV.customer"/>
      </EntityContainer>
    </Schema>
  </edmx:DataServices>
</edmx:Edmx>)xml";

TEST(Metadata, EntitySetsWithTheirFieldsAndKinds) {
  auto r = bc::Read_metadata(kDoc);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& s = (*r)[0];
  EXPECT_EQ(s.name, "customers");
  using K = bc::Kind;
  // Inherited properties come first, so system_id leads the ten that customer declares itself. The
  // type money is followed to its underlying Decimal and becomes Double, the enum becomes Text,
  // and the collection is listed but has no kind. The navigation property is left out, giving 11
  // entries.
  const std::vector<std::pair<std::string, std::optional<K>>> want = {
      {"system_id", K::Text}, {"no", K::Text},    {"balance", K::Double}, {"state", K::Text},
      {"count", K::Integer},  {"ok", K::Boolean}, {"at", K::Timestamp},   {"on", K::Date},
      {"time", K::Time},      {"pic", K::Bytes},  {"tags", std::nullopt}};
  // A wrong count has to stop the test here, as the loop indexes both lists by the length of want.
  ASSERT_EQ(s.properties.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.properties[i].name, want[i].first);
    EXPECT_EQ(s.properties[i].kind, want[i].second) << want[i].first;
  }
}

TEST(Metadata, RefusesDocumentsItCannotTrust) {
  // Replaces the first occurrence of from in a copy of kDoc. The text must stand there exactly as
  // given: otherwise find returns npos and replace throws out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string d(kDoc);
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"<feed/>", "not an OData metadata document"},
      {"<edmx:Edmx xmlns:edmx=\"x\"/>", "without DataServices"},
      {with("EntityType=\"NAV.customer\"", "EntityType=\"NAV.nobody\""), "its entity type is not declared"},
      {with("BaseType=\"Microsoft.NAV.base\"", "BaseType=\"Microsoft.NAV.customer\""), "cycle"},
      {with("Name=\"count\"", "Name=\"no\""), "declared twice"},
      {with("<Property Name=\"ok\" Type=\"Edm.Boolean\"/>", "<Property Name=\"ok\"/>"), "without a name or type"},
      {with("<EntitySet Name=\"customers\" EntityType=\"NAV.customer\"/>",
            "<EntitySet Name=\"c\" EntityType=\"NAV.customer\"/><EntitySet Name=\"c\" EntityType=\"NAV.customer\"/>"),
       "declared twice"},
  };
  // Many entity sets of one wide type would multiply its properties.
  std::string wide = "<edmx:Edmx><edmx:DataServices><Schema Namespace=\"N\"><EntityType Name=\"t\">";
  for (int i = 0; i < 30; ++i) wide += "<Property Name=\"p" + std::to_string(i) + "\" Type=\"Edm.String\"/>";
  wide += "</EntityType><EntityContainer Name=\"C\">";
  for (int i = 0; i < 30; ++i) wide += "<EntitySet Name=\"s" + std::to_string(i) + "\" EntityType=\"N.t\"/>";
  wide += "</EntityContainer></Schema></edmx:DataServices></edmx:Edmx>";
  platform::xml::Limits lim;
  // The document has 65 elements, well under 200, so its element count alone would pass. Its 30
  // sets of one type with 30 properties would expand to 900 properties, and that product is what
  // has to be stopped.
  lim.max_elements = 200;
  auto r = bc::Read_metadata(wide, lim);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("more properties than the document may hold"));

  for (const auto& [doc, why] : cases) {
    auto r = bc::Read_metadata(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_THAT(r.error().message(), HasSubstr(why));
  }
}

}  // namespace
