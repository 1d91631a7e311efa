// The URL API beyond the conformance data: failure descriptions, origins, domain to ASCII. The Windows
// tests run these too; where the system has no ICU (wine), those of international names are skipped.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/formats/url.h"
#include "tests/support/system_icu.h"

namespace url = platform::url;
using tessel::testing::system_has_icu;

namespace {

struct FailureCase {
  const char* input;
  const char* base;  // nullptr for none
  const char* description;
};

// Each failure of the algorithm and the description it maps to.
const FailureCase kFailures[] = {
    // missing scheme, no base or a base with an opaque path
    {"feeds/latest.json", nullptr, "relative URL without a base"},
    {"/stable/latest.json", nullptr, "relative URL without a base"},
    {"", nullptr, "relative URL without a base"},
    {"relative", "mailto:someone@example.org", "relative URL without a base"},
    // host missing
    {"https://", nullptr, "empty host"},
    {"http://user@/path", nullptr, "empty host"},
    {"http://:8080/", nullptr, "empty host"},
    // port
    {"http://127.0.0.1:65536/", nullptr, "invalid port number"},
    {"http://127.0.0.1:99999999999999999999/", nullptr, "invalid port number"},
    {"http://127.0.0.1:8o/", nullptr, "invalid port number"},
    {"http://[::1]:-1/", nullptr, "invalid port number"},
    // IPv4: a host ending in a number must be a valid address
    {"http://256.0.0.1/", nullptr, "invalid IPv4 address"},
    {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
    {"http://0x100000000/", nullptr, "invalid IPv4 address"},
    {"http://example.09/", nullptr, "invalid IPv4 address"},
    // IPv6
    {"http://[::1/", nullptr, "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
    {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
    {"http://[::1.2.3.256]/", nullptr, "invalid IPv6 address"},
    {"http://[g::]/", nullptr, "invalid IPv6 address"},
    // forbidden code points in domains and opaque hosts
    {"http://exa mple.org/", nullptr, "invalid domain character"},
    {"http://ex%25ample.org/", nullptr, "invalid domain character"},
    {"http://a<b/", nullptr, "invalid domain character"},
    {"http://a^b/", nullptr, "invalid domain character"},
    {"foo://a b/", nullptr, "invalid domain character"},
};

// Failures IDNA finds, which needs the system's ICU.
const FailureCase kIdnaFailures[] = {
    {"https://\xC2\xAD/", nullptr, "empty host"},  // a soft hyphen maps to nothing
    {"http://xn--a.org/", nullptr, "invalid international domain name"},
    {"http://a\xE2\x80\x8C"
     "b/",
     nullptr, "invalid international domain name"},                 // ZWNJ out of context
    {"http://%ff/", nullptr, "invalid international domain name"},  // U+FFFD after decoding
};

void expect_failures(std::span<const FailureCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<url::Url> base;
    if (c.base) base = *url::parse(c.base);
    auto parsed = url::parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(parsed) << parsed->href();
    EXPECT_EQ(parsed.error(), c.description);
  }
}

#define SKIP_WITHOUT_ICU() \
  if (!system_has_icu()) GTEST_SKIP() << "the system has no ICU"

TEST(UrlFailures, EachFailureHasItsDescription) {
  expect_failures(kFailures);
}

TEST(UrlFailures, EachInternationalNameFailureHasItsDescription) {
  SKIP_WITHOUT_ICU();
  expect_failures(kIdnaFailures);
}

struct HostCase {
  const char* input;
  const char* host;  // nullptr: refused as an invalid international domain name
};

void expect_hosts(const std::vector<HostCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = url::parse(c.input);
    if (c.host) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->hostname(), c.host);
    } else {
      ASSERT_FALSE(parsed) << "parsed with host " << parsed->hostname();
      EXPECT_EQ(parsed.error(), "invalid international domain name");
    }
  }
}

// Once any label holds right-to-left text, every label of the name must pass the Bidi rule, ASCII ones and
// A-labels included. (U+05D0 alef is right-to-left, U+0661 an Arabic-Indic digit, U+05B7 a combining mark.)
TEST(UrlHost, BidiRuleSpansEveryLabel) {
  SKIP_WITHOUT_ICU();
  expect_hosts({
      // a left-to-right label beside a right-to-left one must start with a letter and end in one or a digit
      {"https://1.\xD7\x90/", nullptr},
      {"https://0\xC3\xA0.\xD7\x90/", nullptr},
      {"https://xn--4db.1a/", nullptr},
      {"https://%31.%D7%90/", nullptr},
      {"https://a-.\xD7\x90/", nullptr},
      {"https://\xD9\xA1.com/", nullptr},
      {"https://a.\xD9\xA1/", nullptr},
      {"https://a.\xD7\x90/", "a.xn--4db"},
      {"https://a1.\xD7\x90/", "a1.xn--4db"},
      {"https://\xD7\x90.ab--c/", "xn--4db.ab--c"},
      {"https://xn--4db.xn--4db/", "xn--4db.xn--4db"},
      {"https://\xD7\x90./", "xn--4db."},
      // inside a right-to-left label: no left-to-right letter, no leading digit, one kind of digit
      {"https://\xD7\x90"
       "a.com/",
       nullptr},
      {"https://1\xD7\x90.com/", nullptr},
      {"https://\xD7\x90\xD9\xA1"
       "2.com/",
       nullptr},
      {"https://\xD7\x90"
       "1.com/",
       "xn--1-zhc.com"},
      {"https://\xD8\xA7\xD9\xA1.com/", "xn--mgb0j.com"},
      {"https://\xD7\x90\xD6\xB7.com/", "xn--fdb3c.com"},
      // without right-to-left text the rule does not apply
      {"https://1.a/", "1.a"},
      {"https://0\xC3\xA0.com/", "xn--0-sfa.com"},
  });
}

// Mapping runs over the whole name before it is cut into labels, and keeps the deviation characters.
TEST(UrlHost, WholeNameIsMappedNontransitionally) {
  SKIP_WITHOUT_ICU();
  expect_hosts({
      {"https://FA\xE1\xBA\x9E.de/", "xn--fa-hia.de"},  // capital sharp s is sharp s, not "ss"
      {"https://fa\xC3\x9F.de/", "xn--fa-hia.de"},
      {"https://\xCF\x82.gr/", "xn--3xa.gr"},  // final sigma stays
      {"https://a\xE3\x80\x82\xEF\xBC\xA2\xEF\xBD\xA1"
       "c/",
       "a.b.c"},  // ideographic and full-width stops
      {"https://B\xC3\xBC\xE3\x80\x82\xD7\x90/", "xn--b-eha.xn--4db"},
      {"https://\xE2\x98\x83.example/", "xn--n3h.example"},  // a symbol UTS #46 keeps valid
      {"https://ab--c.example/", "ab--c.example"},           // hyphens are not checked
      {"https://-x-.example/", "-x-.example"},
      {"https://xn--xn---ooa.example/", nullptr},  // decodes to a label beginning "xn--"
      {"https://xn--a.example/", nullptr},
  });
}

TEST(UrlFailures, InputOver4GiBIsRefusedWithoutBeingRead) {
  // Reserved but never touched address space: a read of any byte would be a fault under ASan or a
  // 4 GiB allocation without it.
  std::size_t size = (std::size_t{1} << 32) + 1;
#ifdef _WIN32
  void* memory = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(memory, nullptr);
  auto parsed = url::parse(std::string_view(static_cast<const char*>(memory), size));
  ::VirtualFree(memory, 0, MEM_RELEASE);
#else
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto parsed = url::parse(std::string_view(static_cast<const char*>(memory), size));
  munmap(memory, size);
#endif
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "URLs more than 4 GB are not supported");
}

TEST(UrlOrigin, TupleOriginsCompareByParts) {
  auto a = url::parse("http://127.0.0.1:5173/dashboard");
  auto b = url::parse("http://127.0.0.1:5173/other?x#y");
  auto other_port = url::parse("http://127.0.0.1:5174/dashboard");
  auto default_port = url::parse("https://updates.example.org:443/feed");
  ASSERT_TRUE(a && b && other_port && default_port);
  EXPECT_EQ(a->origin(), b->origin());
  EXPECT_FALSE(a->origin() == other_port->origin());
  EXPECT_EQ(a->origin().serialize(), "http://127.0.0.1:5173");
  EXPECT_EQ(default_port->origin().serialize(), "https://updates.example.org");
}

TEST(UrlOrigin, OpaqueOriginEqualsOnlyItself) {
  auto first = url::parse("data:text/plain,hello");
  auto second = url::parse("data:text/plain,hello");
  ASSERT_TRUE(first && second);
  url::Url copy = *first;
  EXPECT_TRUE(first->origin().is_opaque());
  EXPECT_EQ(first->origin().serialize(), "null");
  EXPECT_EQ(first->origin(), first->origin());
  EXPECT_EQ(first->origin(), copy.origin());
  EXPECT_FALSE(first->origin() == second->origin());
}

TEST(UrlOrigin, BlobTakesTheOriginOfItsWebUrl) {
  auto blob = url::parse("blob:https://example.org:8443/uuid");
  auto page = url::parse("https://example.org:8443/");
  auto blob_of_data = url::parse("blob:data:text/plain,x");
  ASSERT_TRUE(blob && page && blob_of_data);
  EXPECT_EQ(blob->origin(), page->origin());
  EXPECT_TRUE(blob_of_data->origin().is_opaque());
  EXPECT_EQ(blob_of_data->origin(), blob_of_data->origin());
}

TEST(UrlGetters, TypicalAddresses) {
  auto u = url::parse("  HTTP://User:Pw@127.0.0.1:080/a/./b/../c?q=1 2#frag ment\n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://User:Pw@127.0.0.1/a/c?q=1%202#frag%20ment");
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->protocol(), "http:");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host(), "127.0.0.1");  // 080 is the default port
  EXPECT_EQ(u->hostname(), "127.0.0.1");
  EXPECT_EQ(u->port(), "");
  EXPECT_EQ(u->pathname(), "/a/c");
  EXPECT_EQ(u->search(), "?q=1%202");
  EXPECT_EQ(u->hash(), "#frag%20ment");

  auto mail = url::parse("mailto:someone@example.org?subject=Hi");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->host(), "");
  EXPECT_EQ(mail->pathname(), "someone@example.org");
  EXPECT_EQ(mail->search(), "?subject=Hi");
}

TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacters) {
  auto u = url::parse("http://example.org/\xFF\xC3(\xE2\x82?\xF0\x9F\x98");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/%EF%BF%BD%EF%BF%BD(%EF%BF%BD");
  EXPECT_EQ(u->search(), "?%EF%BF%BD");
}

struct DomainCase {
  const char* domain;
  bool be_strict;
  const char* ascii;  // nullptr: must fail
};

TEST(DomainToAscii, StrictAndLenient) {
  SKIP_WITHOUT_ICU();
  const DomainCase cases[] = {
      {"Example.ORG", false, "example.org"},
      {"b\xC3\xBC"
       "cher.example",
       false, "xn--bcher-kva.example"},
      {"fa\xC3\x9F.de", false, "xn--fa-hia.de"},  // nontransitional: ß stays
      {"a_b.example", false, "a_b.example"},
      {"a_b.example", true, nullptr},        // STD3 rules
      {"-x-.example", true, "-x-.example"},  // hyphens are not checked
      {"example.org.", true, "example.org."},
      {"a..b", true, nullptr},
      {"", true, nullptr},
      {"xn--a.example", false, nullptr},
  };
  std::string long_label(64, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + (c.be_strict ? " strict" : ""));
    auto ascii = url::domain_to_ascii(c.domain, c.be_strict);
    if (c.ascii) {
      ASSERT_TRUE(ascii) << ascii.error();
      EXPECT_EQ(*ascii, c.ascii);
    } else {
      EXPECT_FALSE(ascii);
    }
  }
  EXPECT_FALSE(url::domain_to_ascii(long_label + ".example", true));
  EXPECT_TRUE(url::domain_to_ascii(long_label + ".example", false));
}

}  // namespace
