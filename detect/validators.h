#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// ISO 13616 mod-97 check over the text with spaces, hyphens and line breaks
// removed: 15 to 34 bytes of digits and letters in any case, as many as the
// country's IBANs have where it issues them.
bool isValidIban(std::string_view text);

// Luhn check over 13 to 19 digits; spaces, hyphens, dots and line breaks may
// separate them, any other byte fails.
bool isValidCardNumber(std::string_view text);

// Whether a match of the phone rule is a phone number and not a number of
// another kind written alike: a date ("05-01-2024", "01/15/2024"), an
// order number ("028-1234567-8901234"), a zero-padded number ("000-123-
// 4567"), a decimal or an amount written with dots ("+3.14159265",
// "+1.234.567"), a hardware address with dots ("0011.2233.4455").
bool isPlausiblePhone(std::string_view text);

// Whether a phone number at [start, end) of a text stands as one where it is
// written as three groups of three digits between spaces, a writing that
// sizes and lists of numbers share ("512 768 512"): a word of the phone
// stands shortly before it ("Tel. 512 874 396"). Any other writing stands.
bool standsAsPhone(std::string_view text, size_t start, size_t end);

// Whether the text is an IPv6 address of hexadecimal groups, in full (eight
// groups) or with one run of groups left out ("::"), that can be told from
// code and hardware addresses: it holds a digit, it is not eight groups of
// one or two digits (a hardware address, "1:2:3:4:5:6:7:8", the loopback
// address written out), and a shortened one has three groups or more,
// or two of which one has three or four digits ("fe80::1", not "1::2").
bool isPlausibleIpv6(std::string_view text);

// Whether four dotted numbers are the address of one host: each number up to
// 255, and none of the addresses that name no one (the loopback network, the
// unspecified network "0.x.x.x", the broadcast address) nor a netmask
// ("255.255.255.0").
bool isPlausibleIpv4(std::string_view text);

// Whether four dotted numbers at [start, end) of a text stand as an address
// and not as a version number (`AssemblyVersion("1.0.0.0")`, "version: 2.4.0.17").
bool standsAsIpv4(std::string_view text, size_t start, size_t end);

// Whether an address at [start, end) of a text is someone's e-mail address
// and not the user part of a URL ("postgres://app:secret@db:5432",
// "ssh://git@host/") or of a copy path ("git@github.com:acme/infra.git").
bool standsAsEmail(std::string_view text, size_t start, size_t end);

}  // namespace velmora
