// UMDCheckContract.h - the interface identities of the plug-in contract as the checker knows
// them: written as text in the published form and parsed once, so the checker does not share a
// mistyped constant with the header it was built with. A plug-in that asks for or answers an
// identity that is not among them is told which contract identity lies nearest.
//
// Threads: the table is built once, on first use (a function-local static); afterwards every
// function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "UMDTypes.h"

struct TMDContractIid {
  std::string Name;  // "IMDKernel"
  GUID Iid;
};

// Every interface of the contract, IUnknown first.
const std::vector<TMDContractIid>& MDContractIids();

// "{05E8EC72-B859-4BC8-9BB5-5955608B33BB}"; nothing for text of another shape.
std::optional<GUID> MDParseGuid(const std::string& text);
std::string MDGuidText(const GUID& iid);

// The contract's entry for iid, or nil when the contract does not know it.
const TMDContractIid* MDFindContractIid(const GUID& iid);
// The contract entry named `name`, or nil.
const TMDContractIid* MDFindContractIid(const std::string& name);

// The text for an identity the contract does not know: "{…}, unknown to the contract", and when
// a contract identity differs from it in at most kMDNearBytes of its 16 bytes, " (IMDKernel is {…})".
inline constexpr int kMDNearBytes = 4;
std::string MDDescribeUnknownIid(const GUID& iid);

// The header the checker was built with against the contract: "IMDKernel is {...} in the header,
// {...} in the contract", one clause per identity that differs; empty when none does.
std::string MDKitMismatches();

// Asks `object` for identities that differ from `wanted` in one byte or in two neighbouring bytes
// (the usual shapes of a mistyped constant) and answers the first one it hands out. Each
// interface handed out is released again.
std::optional<GUID> MDFindNearAnswer(IUnknown* object, const GUID& wanted);
