// Java's java.net.http.HttpClient, in its default mode, against the server that harness.py runs.
// That mode asks every request to upgrade to h2c ("Connection: Upgrade, HTTP2-Settings"), which
// the server serves as the plain HTTP/1.1 request it also is. Run from source: java THIS_FILE.

import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Map;

public class JavaHttpClientTest {
    static final String SITE_PAGE = "<html><script>var blocked = false; document.addEventListener("
            + "\"visibilitychange\", function() { if (!blocked && document.hidden) {blocked = true;"
            + "alert('Blocked once');}});</script></html>";
    static final String NOT_FOUND_PAGE = "<html>404 :(</html>";

    public static void main(String[] args) throws Exception {
        String base = System.getenv().getOrDefault("ORVANE_URL", "http://127.0.0.1:8080");
        Path www = Path.of(System.getenv().getOrDefault("ORVANE_WWW", "www"));
        Map<String, byte[]> cases = Map.of(
                "/hello.txt", Files.readAllBytes(www.resolve("hello.txt")),
                "/big.bin", Files.readAllBytes(www.resolve("big.bin")),
                "/", SITE_PAGE.getBytes(StandardCharsets.UTF_8),
                "/nothing", NOT_FOUND_PAGE.getBytes(StandardCharsets.UTF_8));
        HttpClient client = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(20)).build();
        int failures = 0;
        // Twice each: the client must not hold on to a connection the server closed.
        for (String path : List.of("/hello.txt", "/big.bin", "/", "/nothing", "/hello.txt", "/")) {
            HttpRequest request = HttpRequest.newBuilder(URI.create(base + path))
                    .timeout(Duration.ofSeconds(20)).build();
            HttpResponse<byte[]> response = client.send(request, HttpResponse.BodyHandlers.ofByteArray());
            byte[] want = cases.get(path);
            String problem = null;
            if (response.statusCode() != 200) {
                problem = "status " + response.statusCode();
            } else if (response.version() != HttpClient.Version.HTTP_1_1) {
                problem = "version " + response.version();
            } else if (!Arrays.equals(response.body(), want)) {
                problem = "body of " + response.body().length + " bytes, not " + want.length;
            } else if (!response.headers().firstValue("Connection").orElse("").equals("Close")) {
                problem = "Connection " + response.headers().firstValue("Connection");
            }
            System.out.println((problem == null ? "ok " : "FAIL ") + path
                    + (problem == null ? "" : ": " + problem));
            failures += problem == null ? 0 : 1;
        }
        System.exit(failures == 0 ? 0 : 1);
    }
}
