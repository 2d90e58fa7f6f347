// A header with an allowance: its string error is not reported.
#pragma once
common::Result<NotFlaggedAllowed, std::string> allowed_for_now();
