-- wrk: POST the function in $BODY_FILE to /v2/getServiceForFunction on every request.
local f = assert(io.open(os.getenv("BODY_FILE"), "r"))
wrk.method = "POST"
wrk.path = "/v2/getServiceForFunction"
wrk.headers["Content-Type"] = "application/json"
wrk.body = f:read("*a")
f:close()
