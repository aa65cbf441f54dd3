-- wrk script: a 1 KiB JSON post of harmless text, a few keys and nested
-- values, all of which the JSON reader unescapes and hands to the checks.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local head = '{"user":{"name":"Jane Doe","email":"jane@example.com"},"tags":["news","sport"],"note":"'
local tail = '","count":3,"ok":true}'
wrk.body = head .. string.rep("x", 1024 - #head - #tail) .. tail
