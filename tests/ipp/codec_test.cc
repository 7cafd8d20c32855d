/*
 * Checks the IPP codec against bytes built by hand with the bytes helpers. parse_request turns a
 * request body into its header fields, a flat list of named attributes and an optional view of the
 * document after the end tag. IppWriter, operation_response and job_response produce the encoded
 * forms. The parser tests cover truncation, overrunning lengths, unnamed additional values,
 * collections and invalid UTF-8, and show that each one ends parsing quietly with a prefix of the
 * attributes instead of failing the whole request.
 */
#include "ipp/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_bytes.h"

namespace drukvink::ipp {
namespace {

using namespace bytes;
using ::testing::ElementsAre;

// Builds an expected attribute in the name, tag, value order that the parser's type is
// brace-initialised with, so ElementsAre can compare whole attributes.
IppAttribute attr(std::string name, std::uint8_t tag, std::string value) {
    return {std::move(name), tag, std::move(value)};
}

TEST(ParseRequest, ReadsHeaderAttributesAndDocument) {
    // The header carries version 2.0 and a four-byte request id. Group tags such as 0x01 and 0x02
    // are not recorded, so the list runs straight from the operation group into the later
    // attributes, and the bytes after 0x03 become the document.
    const std::string body = head(0x0002, 0x01020304, 2, 0) + operation_group() +
                             item(0x45, "printer-uri", "ipp://x/ipp/print") + octet(0x02) +
                             item(0x21, "copies", u32(2)) + octet(0x03) + "%PDF-1.7";
    const auto request = parse_request(body).value();
    EXPECT_EQ(request.operation_id, 0x0002);
    EXPECT_EQ(request.request_id, 0x01020304u);
    EXPECT_THAT(request.attributes, ElementsAre(attr("attributes-charset", 0x47, "utf-8"),
                                                attr("attributes-natural-language", 0x48, "en"),
                                                attr("printer-uri", 0x45, "ipp://x/ipp/print"),
                                                attr("copies", 0x21, u32(2))));
    EXPECT_EQ(request.document, "%PDF-1.7");
}

TEST(ParseRequest, DocumentIsAbsentEmptyOrPresent) {
    EXPECT_FALSE(parse_request("1234567").has_value()) << "shorter than the header";

    // A body of only the eight header bytes parses with no attributes. With no end tag there is no
    // document, which is different from the empty one below.
    const auto bare = parse_request(head(0x000B, 7)).value();
    EXPECT_EQ(bare.operation_id, 0x000B);
    EXPECT_EQ(bare.request_id, 7u);
    EXPECT_TRUE(bare.attributes.empty());
    EXPECT_FALSE(bare.document.has_value());

    // An end tag with nothing after it gives a document that is present but empty.
    const auto empty = parse_request(head(2, 1) + operation_group() + octet(0x03)).value();
    ASSERT_TRUE(empty.document.has_value());
    EXPECT_EQ(*empty.document, "");

    // The document is a view of the body, not a copy.
    const std::string body = head(2, 1) + octet(0x03) + "data";
    const auto viewed = parse_request(body).value();
    // Eight header bytes plus the one end-tag octet put the document at offset 9 of the original
    // string.
    EXPECT_EQ(viewed.document->data(), body.data() + 9);
}

TEST(ParseRequest, InconsistentLengthsEndTheAttributesQuietly) {
    // A value-length that runs past the end: what came before stands, and the later 0x03 is
    // never reached as an end tag.
    const std::string runaway = head(2, 1) + item(0x44, "a", "x") + octet(0x44) + u16(1) + "b" +
                                u16(500) + "short" + octet(0x03) + "doc";
    // The first item parses. The second claims 500 value bytes where only a few remain, so neither
    // it nor anything after it is kept, and the 0x03 inside that span is not seen as an end tag,
    // which leaves no document.
    const auto request = parse_request(runaway).value();
    EXPECT_THAT(request.attributes, ElementsAre(attr("a", 0x44, "x")));
    EXPECT_FALSE(request.document.has_value());

    // Cutting a well-formed request anywhere never reads past the cut and keeps a prefix of the
    // attributes.
    const std::string whole = head(2, 9) + operation_group() + octet(0x02) +
                              item(0x34, "media-col", "") + item(0x4A, "", "media-size") +
                              item(0x37, "", "") + item(0x44, "sides", "one-sided") + octet(0x03) +
                              "%PDF";
    const auto full = parse_request(whole).value();
    // Cuts start at 8 because anything shorter than the header fails to parse at all, while every
    // longer prefix still yields a request.
    for (std::size_t cut = 8; cut < whole.size(); ++cut) {
        const std::string truncated = whole.substr(0, cut);
        const auto partial = parse_request(truncated).value();
        ASSERT_LE(partial.attributes.size(), full.attributes.size()) << cut;
        for (std::size_t i = 0; i < partial.attributes.size(); ++i) {
            EXPECT_EQ(partial.attributes[i], full.attributes[i]) << cut;
        }
        // Whenever a cut still leaves a document, that document must end exactly at the cut, so
        // the view stays within the truncated buffer.
        if (partial.document) {
            EXPECT_EQ(partial.document->data() + partial.document->size(),
                      truncated.data() + truncated.size());
        }
    }
}

TEST(ParseRequest, AdditionalValuesTakeThePreviousName) {
    // An empty name takes the previous attribute's name, but a group tag clears it. The first
    // orphan has no name to take, and the value after 0x02 stays unnamed. The value after a
    // collection takes the collection's name even though the collection itself is dropped.
    const std::string body = head(2, 1) + octet(0x01) + item(0x44, "", "orphan") +
                             item(0x44, "sides", "one") + item(0x44, "", "two") + octet(0x02) +
                             item(0x44, "", "after-delimiter") + item(0x34, "media-col", "") +
                             item(0x37, "", "") + item(0x44, "", "after-collection") + octet(0x03);
    EXPECT_THAT(parse_request(body).value().attributes,
                ElementsAre(attr("", 0x44, "orphan"), attr("sides", 0x44, "one"),
                            attr("sides", 0x44, "two"), attr("", 0x44, "after-delimiter"),
                            attr("media-col", 0x44, "after-collection")));
}

TEST(ParseRequest, NestedCollectionsLeaveNoTrace) {
    // A collection is opened by 0x34 and holds 0x4A member-name items and their values. It may
    // nest another 0x34, and each level is closed by 0x37. The 0x02 in the middle sits inside the
    // collection and must not end it.
    const std::string media_col =
        item(0x34, "media-col", "") + item(0x4A, "", "media-size") + item(0x34, "", "") +
        item(0x4A, "", "x-dimension") + item(0x21, "", u32(21000)) + octet(0x02) +
        item(0x4A, "", "y-dimension") + item(0x21, "", u32(29700)) + item(0x37, "", "") +
        item(0x4A, "", "media-top-margin") + item(0x21, "", u32(0)) + item(0x37, "", "");
    const std::string body = head(2, 1) + octet(0x02) + media_col +
                             item(0x44, "sides", "two-sided-long-edge") + octet(0x03) + "pdf";
    // Only the attribute after the collection survives, which requires the closes to be matched by
    // depth. Every member and the collection itself are dropped.
    const auto request = parse_request(body).value();
    EXPECT_THAT(request.attributes, ElementsAre(attr("sides", 0x44, "two-sided-long-edge")));
    EXPECT_EQ(request.document, "pdf");
}

TEST(ParseRequest, EndTagInsideCollectionResumesOrdinaryParsing) {
    // The end tag inside a collection is skipped over, and what follows it is read as ordinary
    // attributes although the collection never closed.
    const std::string body = head(2, 1) + item(0x34, "media-col", "") + octet(0x03) +
                             item(0x44, "sides", "one-sided") + octet(0x03) + "doc";
    // The first 0x03 sits inside the open collection and is skipped. The later sides item and the
    // second 0x03 are then read as if the collection had closed.
    const auto request = parse_request(body).value();
    EXPECT_THAT(request.attributes, ElementsAre(attr("sides", 0x44, "one-sided")));
    EXPECT_EQ(request.document, "doc");

    // A collection that runs to the end of the body ends parsing without a document.
    const auto open = parse_request(head(2, 1) + item(0x34, "c", "") + octet(0x02)).value();
    EXPECT_TRUE(open.attributes.empty());
    EXPECT_FALSE(open.document.has_value());
}

TEST(ParseRequest, InvalidUtf8NamesAreRepaired) {
    const auto request = parse_request(head(2, 1) + item(0x44,
                                                         "a\xFF"
                                                         "b",
                                                         "v"))
                             .value();
    // The byte 0xFF is not valid UTF-8 and is replaced by the three-byte encoding of U+FFFD,
    // leaving the bytes around it unchanged.
    ASSERT_EQ(request.attributes.size(), 1u);
    EXPECT_EQ(request.attributes[0].name,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Writer, EncodesEveryValueKind) {
    // Each call writes one item carrying the name, and every further value of that call as an item
    // with an empty name. Integers become four big-endian bytes, so -1 is 0xFFFFFFFF. A boolean is
    // one octet and a range is two integers. A resolution is two integers followed by a units
    // octet, which is 3 for kDotsPerInch.
    IppWriter writer;
    writer.strings(tag::kKeyword, "sides", {"one", "two"});
    writer.integers(tag::kEnum, "ops", {2, -1});
    writer.boolean("yes", true);
    writer.boolean("no", false);
    writer.range("copies", 1, 999);
    writer.resolution("res", 600, 300, kDotsPerInch);
    EXPECT_EQ(writer.take(), item(0x44, "sides", "one") + item(0x44, "", "two") +
                                 item(0x23, "ops", u32(2)) + item(0x23, "", u32(0xFFFFFFFF)) +
                                 item(0x22, "yes", octet(1)) + item(0x22, "no", octet(0)) +
                                 item(0x33, "copies", u32(1) + u32(999)) +
                                 item(0x32, "res", u32(600) + u32(300) + octet(3)));
}

TEST(Writer, EncodesCollectionsWithNestedMembers) {
    // a4 holds a nested media-size collection and a plain integer member, and letter holds one
    // member. The expected bytes therefore show both nesting and a second value.
    const IppCollection a4{
        {{"media-size", IppCollection{{{"x-dimension", 21000}, {"y-dimension", 29700}}}},
         {"media-top-margin", 0}}};
    const IppCollection letter{{{"x-dimension", 21590}}};
    const IppCollection values[] = {a4, letter};
    IppWriter writer;
    writer.collections("media-col", values);
    // Each member is written as a 0x4A item whose value is the member's name, followed by the
    // member's value with an empty name. A nested collection opens with an unnamed 0x34, and the
    // second collection in the list repeats 0x34 with an empty name like any additional value.
    EXPECT_EQ(writer.take(),
              item(0x34, "media-col", "") + item(0x4A, "", "media-size") + item(0x34, "", "") +
                  item(0x4A, "", "x-dimension") + item(0x21, "", u32(21000)) +
                  item(0x4A, "", "y-dimension") + item(0x21, "", u32(29700)) + item(0x37, "", "") +
                  item(0x4A, "", "media-top-margin") + item(0x21, "", u32(0)) + item(0x37, "", "") +
                  item(0x34, "", "") + item(0x4A, "", "x-dimension") + item(0x21, "", u32(21590)) +
                  item(0x37, "", ""));
}

TEST(Responses, OperationResponseIsThe72OctetsForRequestOne) {
    // The table holds version 1.1, status 0, request id 1, the operation group tag, the charset
    // and language items, and the end tag.
    const unsigned char expected[] = {
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x47, 0x00, 0x12, 'a', 't', 't',
        'r',  'i',  'b',  'u',  't',  'e',  's',  '-',  'c',  'h',  'a',  'r',  's', 'e', 't',
        0x00, 0x05, 'u',  't',  'f',  '-',  '8',  0x48, 0x00, 0x1B, 'a',  't',  't', 'r', 'i',
        'b',  'u',  't',  'e',  's',  '-',  'n',  'a',  't',  'u',  'r',  'a',  'l', '-', 'l',
        'a',  'n',  'g',  'u',  'a',  'g',  'e',  0x00, 0x02, 'e',  'n',  0x03};
    // 8 header + 1 group tag + 28 charset + 34 language + 1 end tag = 72 octets.
    static_assert(sizeof expected == 72);
    EXPECT_EQ(operation_response(1),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));

    // Extra bytes go in unchanged before the end tag; the request id is echoed.
    const std::string extra = octet(0x04) + item(0x44, "k", "v");
    // The request id fills all four id bytes. head(0, ...) puts status 0 in the slot where a
    // request carries its operation.
    EXPECT_EQ(operation_response(0xA0B0C0D0, extra),
              head(0, 0xA0B0C0D0, 1, 1) + operation_group() + extra + octet(0x03));
}

TEST(Responses, JobResponseDescribesTheJob) {
    // job-uri is the printer URI plus "/" and the job id. job-impressions-completed is 1 only for
    // state 9 and 0 for every other state tried.
    for (const std::int32_t state : {3, 5, 7, 8, 9}) {
        EXPECT_EQ(job_response(42, 3, "ipp://127.0.0.1:6310/ipp/print", state, "reason"),
                  head(0, 42, 1, 1) + operation_group() + octet(0x02) +
                      item(0x45, "job-uri", "ipp://127.0.0.1:6310/ipp/print/3") +
                      item(0x21, "job-id", u32(3)) + item(0x23, "job-state", u32(state)) +
                      item(0x44, "job-state-reasons", "reason") +
                      item(0x21, "job-impressions-completed", u32(state == 9 ? 1 : 0)) +
                      octet(0x03))
            << state;
    }
}

}  // namespace
}  // namespace drukvink::ipp
