-- wrk script: a 1 KiB URL-encoded form post of harmless text, the kind of
-- body brondell's form filter has to scan in full before it passes it on.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local form_bytes = 1024
local tail = "&b=" .. string.rep("y", 16)
wrk.body = "a=" .. string.rep("x", form_bytes - 2 - #tail) .. tail
