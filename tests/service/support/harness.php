<?php
// Shared fixtures of the service tests: a php -S instance of the save service on a free loopback port with a
// fresh data folder, a raw HTTP client over sockets (so several requests can be in flight at once), a client
// that signs and frames requests the way the launcher does, and a small case runner.
//
// Nothing here includes the service's own code: signatures, manifests and multipart bodies are built from the
// wire rules alone, so a fault in the service cannot hide behind a shared helper.

declare(strict_types=1);

const SERVICE_DIR = __DIR__ . '/../../../service';

// A warning in a test is a fault in the test: let it fail the case instead of scrolling by.
set_error_handler(static function (int $severity, string $message, string $file, int $line): bool {
    if ((error_reporting() & $severity) === 0) {
        return false;
    }
    throw new ErrorException($message, 0, $severity, $file, $line);
});

final class TestFailure extends RuntimeException
{
}

function check(bool $condition, string $what): void
{
    if (!$condition) {
        throw new TestFailure($what);
    }
}

function check_same(mixed $expected, mixed $actual, string $what): void
{
    if ($expected !== $actual) {
        throw new TestFailure($what . "\n    expected: " . var_export($expected, true)
            . "\n    actual:   " . var_export($actual, true));
    }
}

/** Checks a reply's status and, for refusals, that its plain text mentions $textPart. */
function check_reply(HttpReply $reply, int $status, string $textPart, string $what): void
{
    check_same($status, $reply->status, "$what: status (body: {$reply->body})");
    if ($textPart !== '') {
        check(stripos($reply->body, $textPart) !== false, "$what: reply text \"{$reply->body}\" should mention \"$textPart\"");
    }
}

/** Runs named cases, prints PASS/FAIL for each and exits non-zero when any failed. */
function run_cases(string $suite, array $cases): never
{
    $failed = 0;
    foreach ($cases as $name => $case) {
        try {
            $case();
            echo "PASS $suite: $name\n";
        } catch (Throwable $e) {
            $failed++;
            $where = basename($e->getFile()) . ':' . $e->getLine();
            foreach ($e->getTrace() as $frame) {
                if (isset($frame['file']) && !str_ends_with($frame['file'], 'harness.php')) {
                    $where = basename($frame['file']) . ':' . $frame['line'];
                    break;
                }
            }
            echo "FAIL $suite: $name: " . get_class($e) . ': ' . $e->getMessage() . " ($where)\n";
            foreach (ServiceInstance::running() as $instance) {
                echo "    --- service log (last lines) ---\n" . $instance->logTail(15);
            }
        }
    }
    $total = count($cases);
    echo $failed === 0 ? "$suite: all $total cases passed\n" : "$suite: $failed of $total cases FAILED\n";
    exit($failed === 0 ? 0 : 1);
}

// ---------------------------------------------------------------------------------------------------------
// The service under test.

final class ServiceInstance
{
    /** @var array<int, ServiceInstance> */
    private static array $running = [];
    private static bool $hooked = false;

    public readonly string $root;
    public readonly string $dataDir;
    public int $port = 0;
    private mixed $process = null;
    private int $pid = 0;
    private string $log;

    /**
     * Options: "form" => "stream" (the service reads the body itself, as serve.sh runs it) or "php" (PHP
     * parses the form into $_POST/$_FILES); "docroot" => a public folder other than service/public;
     * "data_dir" => a data folder other than a fresh one; "ini" => further php settings (name => value);
     * "serve_script" => true to start through serve.sh.
     * $env values of null remove the variable.
     */
    public static function start(array $env = [], array $options = []): self
    {
        self::hookShutdown();
        $instance = new self($options['data_dir'] ?? null);
        for ($attempt = 1; ; $attempt++) {
            try {
                $instance->launch($env, $options);
                return $instance;
            } catch (RuntimeException $e) {
                // Another program may take the free port between our probe and php's bind.
                if ($attempt === 5 || !str_contains($instance->logTail(5), 'Failed to listen')) {
                    $instance->stop();
                    throw $e;
                }
            }
        }
    }

    /** @return list<ServiceInstance> */
    public static function running(): array
    {
        return array_values(self::$running);
    }

    private function __construct(?string $dataDir)
    {
        $this->root = sys_get_temp_dir() . '/duskmere-service-test-' . bin2hex(random_bytes(6));
        mkdir($this->root, 0700);
        $this->dataDir = $dataDir ?? $this->root . '/data';
        $this->log = $this->root . '/server.log';
        self::$running[spl_object_id($this)] = $this;
    }

    public function pid(): int
    {
        return $this->pid;
    }

    public function logTail(int $lines): string
    {
        if (!is_file($this->log)) {
            return '';
        }
        $all = file($this->log);
        return implode('', array_slice($all, -$lines));
    }

    public function log(): string
    {
        return is_file($this->log) ? (string) file_get_contents($this->log) : '';
    }

    /** Stops the whole process group (php -S forks its workers) and removes the temporary folder. */
    public function stop(): void
    {
        $this->terminate();
        unset(self::$running[spl_object_id($this)]);
        remove_tree($this->root);
    }

    private function launch(array $env, array $options): void
    {
        $this->terminate();
        $this->port = free_port();
        $docroot = $options['docroot'] ?? SERVICE_DIR . '/public';
        $environment = [];
        foreach (getenv() as $name => $value) {
            if (!str_starts_with($name, 'DUSKMERE_') && $name !== 'PHP_CLI_SERVER_WORKERS') {
                $environment[$name] = $value;
            }
        }
        $environment['PHP_CLI_SERVER_WORKERS'] = '4';
        $environment['DUSKMERE_DATA_DIR'] = $this->dataDir;
        foreach ($env as $name => $value) {
            if ($value === null) {
                unset($environment[$name]);
            } else {
                $environment[$name] = $value;
            }
        }
        if (!empty($options['serve_script'])) {
            $environment['DUSKMERE_SERVICE_PORT'] = (string) $this->port;
            $command = ['setsid', 'bash', SERVICE_DIR . '/serve.sh'];
        } else {
            $form = ($options['form'] ?? 'stream') === 'php'
                ? ['-d', 'enable_post_data_reading=1', '-d', 'post_max_size=512M', '-d', 'upload_max_filesize=512M',
                    '-d', 'max_file_uploads=200']
                : ['-d', 'enable_post_data_reading=0'];
            foreach ($options['ini'] ?? [] as $name => $value) {
                $form = [...$form, '-d', "$name=$value"];
            }
            $command = ['setsid', PHP_BINARY, ...$form, '-S', "127.0.0.1:{$this->port}", '-t', $docroot];
        }
        // A new session makes the server its own process group, so stopping it reaches every worker.
        $this->process = proc_open($command, [
            0 => ['file', '/dev/null', 'r'],
            1 => ['file', $this->log, 'a'],
            2 => ['file', $this->log, 'a'],
        ], $pipes, $this->root, $environment);
        if (!is_resource($this->process)) {
            throw new RuntimeException('Cannot start php -S');
        }
        $this->pid = proc_get_status($this->process)['pid'];
        $deadline = microtime(true) + 15;
        while (true) {
            if (!proc_get_status($this->process)['running']) {
                throw new RuntimeException("php -S ended at start:\n" . $this->logTail(10));
            }
            $socket = @stream_socket_client("tcp://127.0.0.1:{$this->port}", $errno, $error, 0.2);
            if ($socket !== false) {
                fclose($socket);
                return;
            }
            if (microtime(true) > $deadline) {
                throw new RuntimeException("php -S did not answer within 15 s:\n" . $this->logTail(10));
            }
            usleep(20000);
        }
    }

    private function terminate(): void
    {
        if ($this->process === null) {
            return;
        }
        $group = posix_getpgid($this->pid) === $this->pid ? -$this->pid : $this->pid;
        @posix_kill($group, SIGTERM);
        $deadline = microtime(true) + 5;
        while (live_group_members($this->pid) > 0 && microtime(true) < $deadline) {
            proc_get_status($this->process);
            usleep(20000);
        }
        if (live_group_members($this->pid) > 0) {
            @posix_kill($group, SIGKILL);
        }
        proc_close($this->process);
        $this->process = null;
    }

    private static function hookShutdown(): void
    {
        if (self::$hooked) {
            return;
        }
        self::$hooked = true;
        register_shutdown_function(static function (): void {
            foreach (self::$running as $instance) {
                $instance->stop();
            }
        });
        // Ctrl+C or a CTest timeout must not leave servers behind.
        pcntl_async_signals(true);
        foreach ([SIGINT, SIGTERM] as $signal) {
            pcntl_signal($signal, static function (): void {
                exit(1);
            });
        }
    }
}

/** Processes of the group that have not ended; ended workers may linger as zombies until init reaps them. */
function live_group_members(int $group): int
{
    $live = 0;
    foreach (glob('/proc/[0-9]*/stat') as $file) {
        $stat = @file_get_contents($file);
        if ($stat === false) {
            continue;
        }
        $fields = explode(' ', substr($stat, strrpos($stat, ')') + 2));
        if ((int) $fields[2] === $group && $fields[0] !== 'Z') {
            $live++;
        }
    }
    return $live;
}

function free_port(): int
{
    $server = stream_socket_server('tcp://127.0.0.1:0', $errno, $error);
    $name = stream_socket_get_name($server, false);
    fclose($server);
    return (int) substr($name, strrpos($name, ':') + 1);
}

function remove_tree(string $path): void
{
    if (is_link($path) || is_file($path)) {
        @unlink($path);
        return;
    }
    if (!is_dir($path)) {
        return;
    }
    foreach (scandir($path) as $name) {
        if ($name !== '.' && $name !== '..') {
            remove_tree("$path/$name");
        }
    }
    @rmdir($path);
}

/** Every regular file under a folder, relative paths sorted. */
function files_under(string $folder): array
{
    if (!is_dir($folder)) {
        return [];
    }
    $found = [];
    $walk = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($folder, FilesystemIterator::SKIP_DOTS));
    foreach ($walk as $file) {
        if ($file->isFile()) {
            $found[] = substr($file->getPathname(), strlen($folder) + 1);
        }
    }
    sort($found);
    return $found;
}

// ---------------------------------------------------------------------------------------------------------
// Raw HTTP over loopback sockets.

final class HttpReply
{
    public function __construct(public readonly int $status, public readonly array $headers, public readonly string $body)
    {
    }

    public function header(string $name): ?string
    {
        return $this->headers[strtolower($name)] ?? null;
    }

    public function json(): array
    {
        $value = json_decode($this->body, true, 64, JSON_THROW_ON_ERROR);
        check(is_array($value), "reply is not a JSON object: {$this->body}");
        return $value;
    }
}

/** Opens a connection and writes the request; the reply is read with http_read. */
function http_send(int $port, string $method, string $target, array $headers, string $body)
{
    $socket = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 10);
    check($socket !== false, "cannot connect to 127.0.0.1:$port: $error");
    stream_set_timeout($socket, 60);
    http_write($socket, http_head($port, $method, $target, $headers, strlen($body)) . $body);
    return $socket;
}

function http_head(int $port, string $method, string $target, array $headers, int $length): string
{
    $head = "$method $target HTTP/1.1\r\nHost: 127.0.0.1:$port\r\nConnection: close\r\n";
    foreach ($headers as $name => $value) {
        $head .= "$name: $value\r\n";
    }
    return $head . "Content-Length: $length\r\n\r\n";
}

function http_write($socket, string $bytes): void
{
    while ($bytes !== '') {
        $written = fwrite($socket, $bytes);
        check($written !== false && $written > 0, 'connection closed while sending');
        $bytes = substr($bytes, $written);
    }
}

function http_read($socket): HttpReply
{
    $raw = stream_get_contents($socket);
    $timedOut = stream_get_meta_data($socket)['timed_out'];
    fclose($socket);
    check(!$timedOut, 'no reply within 60 s');
    $split = strpos($raw, "\r\n\r\n");
    check($split !== false, 'reply has no header end: ' . substr($raw, 0, 200));
    $lines = explode("\r\n", substr($raw, 0, $split));
    check((bool) preg_match('~\AHTTP/1\.[01] (\d{3})~', array_shift($lines), $status), 'bad status line');
    $headers = [];
    foreach ($lines as $line) {
        [$name, $value] = explode(':', $line, 2);
        $headers[strtolower(trim($name))] = trim($value);
    }
    $body = substr($raw, $split + 4);
    if (isset($headers['transfer-encoding']) && stripos($headers['transfer-encoding'], 'chunked') !== false) {
        $decoded = '';
        while (preg_match('/\A([0-9a-fA-F]+)[^\r]*\r\n/', $body, $size) && hexdec($size[1]) > 0) {
            $decoded .= substr($body, strlen($size[0]), (int) hexdec($size[1]));
            $body = substr($body, strlen($size[0]) + (int) hexdec($size[1]) + 2);
        }
        $body = $decoded;
    }
    return new HttpReply((int) $status[1], $headers, $body);
}

function http_request(int $port, string $method, string $target, array $headers = [], string $body = ''): HttpReply
{
    return http_read(http_send($port, $method, $target, $headers, $body));
}

// ---------------------------------------------------------------------------------------------------------
// The launcher's side of the wire.

/** Compact JSON with members in ascending byte order, UTF-8 and "/" unescaped: the launcher's request bodies. */
function client_json(array $value): string
{
    return json_encode(sort_members($value), JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_THROW_ON_ERROR);
}

/** The same with an indent of two spaces per level: how the launcher writes a manifest. */
function client_pretty_json(array $value): string
{
    $text = json_encode(sort_members($value),
        JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_PRETTY_PRINT | JSON_THROW_ON_ERROR);
    return preg_replace_callback('/^( +)/m', static fn (array $m): string => str_repeat(' ', intdiv(strlen($m[1]), 2)), $text);
}

function sort_members(mixed $value): mixed
{
    if (!is_array($value)) {
        return $value;
    }
    if (!array_is_list($value)) {
        ksort($value, SORT_STRING);
    }
    return array_map('sort_members', $value);
}

function canonical_string(string $action, string $timestamp, string $machineId, string $sessionToken,
    string $payloadHash, string $saveName): string
{
    return implode("\n", ['POST', $action, $timestamp, $machineId, $sessionToken, $payloadHash, $saveName]);
}

/** Overall hash of a manifest's entries: "path|size|sha256\n" for each, hashed together. */
function overall_hash(array $entries): string
{
    $text = '';
    foreach ($entries as $entry) {
        $text .= $entry['relative_path'] . '|' . $entry['size'] . '|' . $entry['sha256'] . "\n";
    }
    return hash('sha256', $text);
}

function guid(): string
{
    $hex = strtoupper(bin2hex(random_bytes(16)));
    return implode('-', [substr($hex, 0, 8), substr($hex, 8, 4), substr($hex, 12, 4), substr($hex, 16, 4), substr($hex, 20)]);
}

/**
 * A save manifest for $files (relative path => bytes) in the launcher's format, with an upload field on the
 * entries listed in $send (all when null). Returns the manifest array, its JSON text and the form parts.
 * @return array{manifest: array, text: string, parts: array<string, array{0: string, 1: string}>}
 */
function make_manifest(string $saveName, array $files, ?array $send = null, string $createdAt = '2026-01-02T03:04:05Z'): array
{
    $entries = [];
    $parts = [];
    foreach ($files as $path => $bytes) {
        $path = (string) $path;
        $entry = [
            'last_write_time_utc' => '2026-01-01T00:00:00Z',
            'relative_path' => $path,
            'sha256' => hash('sha256', $bytes),
            'size' => strlen($bytes),
        ];
        if ($send === null || in_array($path, $send, true)) {
            $field = 'file_' . count($parts);
            $entry['upload_field'] = $field;
            $parts[$field] = [basename($path), $bytes];
        }
        $entries[] = $entry;
    }
    $overall = overall_hash($entries);
    $manifest = [
        'app_version' => '1.0.0',
        'created_at' => $createdAt,
        'files' => $entries,
        'latest_write_time_utc' => $createdAt,
        'machine_id' => 'test-machine',
        'machine_name' => 'test-host',
        'overall_package_hash' => $overall,
        'package_sha256' => '',
        'save_name' => $saveName,
        'session_token' => '',
        'version_id' => str_replace(['-', ':', 'T', 'Z'], '', $createdAt) . '-' . substr($overall, 0, 8),
    ];
    return ['manifest' => $manifest, 'text' => client_pretty_json($manifest), 'parts' => $parts];
}

/** A launcher run: one machine and session, signing with the key the launcher would choose. */
final class LauncherClient
{
    public function __construct(
        public readonly int $port,
        public readonly string $apiKey,
        public readonly string $signingKey,
        public readonly string $machineId,
        public readonly string $sessionToken,
        public readonly string $machineName,
    ) {
    }

    public static function for(ServiceInstance $service, string $apiKey, string $machineName, string $signingKey = ''): self
    {
        return new self($service->port, $apiKey, $signingKey !== '' ? $signingKey : $apiKey,
            'machine-' . strtolower(guid()), guid(), $machineName);
    }

    /** Another launcher run on the same machine. */
    public function newSession(): self
    {
        return new self($this->port, $this->apiKey, $this->signingKey, $this->machineId, guid(), $this->machineName);
    }

    /** The eight signed headers; $override replaces any of them after signing (to tamper). */
    public function signedHeaders(string $action, string $payloadHash, string $saveName, array $override = []): array
    {
        $timestamp = (string) ($override['X-Timestamp'] ?? time());
        $headers = [
            'X-API-Key' => $this->apiKey,
            'X-Machine-Id' => $this->machineId,
            'X-Machine-Name' => $this->machineName,
            'X-Session-Token' => $this->sessionToken,
            'X-Timestamp' => $timestamp,
            'X-Payload-SHA256' => $payloadHash,
            'X-Save-Name' => $saveName,
            'X-Signature' => hash_hmac('sha256', canonical_string($action, $timestamp, $this->machineId,
                $this->sessionToken, $payloadHash, $saveName), $this->signingKey),
        ];
        return array_merge($headers, $override);
    }

    public function jsonRequest(string $action, array|string $body, array $override = []): array
    {
        $text = is_string($body) ? $body : client_json($body);
        $saveName = is_array($body) ? (string) ($body['save_name'] ?? '') : '';
        $headers = $this->signedHeaders($action, hash('sha256', $text), $saveName, $override) + [
            'Content-Type' => 'application/json',
            'Accept' => $action === 'download' ? 'application/octet-stream' : 'application/json',
        ];
        return ['target' => "/savegame.php?action=$action", 'headers' => $headers, 'body' => $text];
    }

    public function post(string $action, array|string $body, array $override = []): HttpReply
    {
        $request = $this->jsonRequest($action, $body, $override);
        return http_request($this->port, 'POST', $request['target'], $request['headers'], $request['body']);
    }

    /** Opens the request without waiting, for requests that must be in flight together. */
    public function postAsync(string $action, array $body)
    {
        $request = $this->jsonRequest($action, $body);
        return http_send($this->port, 'POST', $request['target'], $request['headers'], $request['body']);
    }

    /**
     * The upload request, framed as the launcher frames it: the manifest part, one part per file, the footer.
     * @param array<string, array{0: string, 1: string}> $parts field => [file name, bytes]
     * @return array{head: string, body: string}
     */
    public function uploadRequest(string $saveName, string $manifestText, array $parts, array $override = []): array
    {
        $boundary = '----DuskmereBoundary' . guid();
        $body = "--$boundary\r\nContent-Disposition: form-data; name=\"manifest\"\r\nContent-Type: application/json"
            . "\r\n\r\n$manifestText\r\n";
        foreach ($parts as $field => [$fileName, $bytes]) {
            $body .= "--$boundary\r\nContent-Disposition: form-data; name=\"$field\"; filename=\"$fileName\"\r\n"
                . "Content-Type: application/octet-stream\r\n\r\n$bytes\r\n";
        }
        $body .= "--$boundary--\r\n";
        $headers = $this->signedHeaders('upload', hash('sha256', $manifestText), $saveName, $override) + [
            'Content-Type' => "multipart/form-data; boundary=$boundary",
            'Accept' => 'application/json',
        ];
        return [
            'head' => http_head($this->port, 'POST', '/savegame.php?action=upload', $headers, strlen($body)),
            'body' => $body,
        ];
    }

    public function upload(string $saveName, array $made, array $override = []): HttpReply
    {
        $request = $this->uploadRequest($saveName, $made['text'], $made['parts'], $override);
        $socket = stream_socket_client("tcp://127.0.0.1:{$this->port}", $errno, $error, 10);
        check($socket !== false, "cannot connect: $error");
        stream_set_timeout($socket, 60);
        http_write($socket, $request['head'] . $request['body']);
        return http_read($socket);
    }

    public function acquire(string $saveName, int $ttl = 60): HttpReply
    {
        return $this->post('lock_acquire', ['force_takeover_expired' => false, 'save_name' => $saveName, 'ttl_seconds' => $ttl]);
    }

    public function download(string $saveName, string $relativePath, string $versionId = ''): HttpReply
    {
        $body = ['relative_path' => $relativePath, 'save_name' => $saveName];
        if ($versionId !== '') {
            $body['version_id'] = $versionId;
        }
        return $this->post('download', $body);
    }
}

/** Makes the save's lock look as if its expiry had passed, as a lapsed heartbeat would leave it. */
function expire_lock(ServiceInstance $service, string $saveName): void
{
    $db = new PDO('sqlite:' . $service->dataDir . '/savegame.sqlite', null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
    $db->exec('PRAGMA busy_timeout = 10000');
    $statement = $db->prepare('UPDATE locks SET expires_at = ? WHERE save_name = ?');
    $statement->execute([time() - 1, $saveName]);
    check($statement->rowCount() === 1, "no lock record for $saveName to expire");
}
