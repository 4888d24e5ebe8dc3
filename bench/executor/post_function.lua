-- wrk: POST the cached function to /v2/getServiceForFunction on every request.
wrk.method = "POST"
wrk.path = "/v2/getServiceForFunction"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"metadata":{"name":"hello","namespace":"default","uid":"u1","resourceVersion":"1"},' ..
           '"spec":{"InvokeStrategy":{"ExecutionStrategy":{"ExecutorType":"newdeploy"}}}}'
