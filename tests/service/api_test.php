<?php
// The save API as a launcher sees it: a signed round trip of every action, the order and status of every
// refusal, save name rules, and a known signature vector computed outside PHP.

declare(strict_types=1);

require __DIR__ . '/support/harness.php';

const API_KEY = 'test-api-key';
const SAVE = 'world1';

$service = ServiceInstance::start(['DUSKMERE_API_KEY' => API_KEY]);
$alice = LauncherClient::for($service, API_KEY, 'alice-pc');

function status_body(string $saveName = SAVE): array
{
    return ['save_name' => $saveName];
}

function check_utc_text(string $text, string $what): int
{
    check((bool) preg_match('/\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\z/', $text), "$what is a UTC text: $text");
    return (new DateTimeImmutable($text))->getTimestamp();
}

run_cases('api', [
    'known signature vector (computed with openssl) is accepted; HMAC secret replaces the API key' => function (): void {
        // openssl dgst -sha256 -hmac over "POST\nstatus\n1700000000\nM\nT\n<body hash>\nw".
        $body = '{"save_name":"w"}';
        $bodyHash = '7dde4211444d2f89c8c38d193f70ecf00c6d9bc3c0503e26ab5cdf7c5f277d96';
        $withSecret = '766b8c2838087509399a13803c0c32ab6852860a2bd8a1001e8f483f41617019';
        $withApiKey = '6f92d23625a469e4ea3545c1be2c856b8e9b0cc2526d2bf163a0989633a76c38';
        check_same($bodyHash, hash('sha256', $body), 'body hash of the vector');
        $canonical = canonical_string('status', '1700000000', 'M', 'T', $bodyHash, 'w');
        check_same($withSecret, hash_hmac('sha256', $canonical, 'vector-hmac-secret'), 'test signer reproduces the vector');

        // A clock skew wide enough to reach back to 2023 lets the fixed timestamp through.
        $vector = ServiceInstance::start([
            'DUSKMERE_API_KEY' => 'vector-api-key',
            'DUSKMERE_HMAC_SECRET' => 'vector-hmac-secret',
            'DUSKMERE_CLOCK_SKEW_SECONDS' => '900000000',
        ]);
        try {
            $headers = [
                'X-API-Key' => 'vector-api-key', 'X-Machine-Id' => 'M', 'X-Machine-Name' => 'vector-host',
                'X-Session-Token' => 'T', 'X-Timestamp' => '1700000000', 'X-Payload-SHA256' => $bodyHash,
                'X-Save-Name' => 'w', 'X-Signature' => $withSecret, 'Content-Type' => 'application/json',
                'Accept' => 'application/json',
            ];
            $reply = http_request($vector->port, 'POST', '/savegame.php?action=status', $headers, $body);
            check_reply($reply, 200, '', 'vector signed with the HMAC secret');
            check_same(false, $reply->json()['has_remote_save'], 'vector status has no save');

            $headers['X-Signature'] = $withApiKey;
            $reply = http_request($vector->port, 'POST', '/savegame.php?action=status', $headers, $body);
            check_reply($reply, 401, 'signature', 'vector signed with the API key while a secret is set');
        } finally {
            $vector->stop();
        }
    },

    'signed round trip of every action' => function () use ($alice): void {
        $save = 'round-trip';
        $reply = $alice->post('status', status_body($save));
        check_reply($reply, 200, '', 'first status');
        check_same('application/json', $reply->header('Content-Type'), 'status content type');
        check_same(client_json($reply->json()), $reply->body, 'reply is compact JSON with members in byte order');
        $status = $reply->json();
        check_same(false, $status['has_remote_save'], 'no save yet');
        check_same(null, $status['lock'], 'no lock yet');
        check_same(null, $status['latest_manifest'], 'no manifest yet');
        check_same([], $status['backups'], 'no backups yet');
        check(abs(check_utc_text($status['server_time_utc'], 'server_time_utc') - time()) <= 5, 'server time is now');

        $reply = $alice->acquire($save, 60);
        check_reply($reply, 200, '', 'lock_acquire');
        $lock = $reply->json()['lock'];
        check_same([true, $alice->machineId, 'alice-pc', $alice->sessionToken, 60, false],
            [$lock['exists'], $lock['owner_machine_id'], $lock['owner_machine_name'], $lock['session_token'],
                $lock['ttl_seconds'], $lock['expired']], 'acquired lock record');
        check_same(60, check_utc_text($lock['expires_at_utc'], 'expiry') - check_utc_text($lock['last_heartbeat_utc'], 'heartbeat'),
            'expiry is the heartbeat plus the TTL');

        $reply = $alice->post('lock_heartbeat', ['save_name' => $save, 'ttl_seconds' => 90]);
        check_reply($reply, 200, '', 'lock_heartbeat');
        $lock = $reply->json()['lock'];
        check_same(90, $lock['ttl_seconds'], 'heartbeat TTL');
        check_same(90, check_utc_text($lock['expires_at_utc'], 'expiry') - check_utc_text($lock['last_heartbeat_utc'], 'heartbeat'),
            'heartbeat moves the expiry');

        $files = [
            'world.sav' => random_bytes(100000),
            'players/Ünïcode ş.dat' => 'abc',
            'empty.bin' => '',
        ];
        $made = make_manifest($save, $files);
        $reply = $alice->upload($save, $made);
        check_reply($reply, 200, '', 'upload');
        $backup = $reply->json()['backup'];
        check_same($made['manifest']['version_id'], $backup['version_id'], 'version id is the manifest\'s own');
        check_same(100003, $backup['package_size'], 'package size is the bytes received');
        check_same($made['manifest']['overall_package_hash'], $backup['package_hash'], 'package hash');
        check_same(true, $backup['is_current'], 'new version is current');
        check(abs(check_utc_text($backup['created_at'], 'created_at') - time()) <= 5, 'created_at is the time stored');

        $stored = $made['manifest'];
        foreach ($stored['files'] as &$entry) {
            unset($entry['upload_field']);
        }
        unset($entry);
        $stored = sort_members($stored);

        $reply = $alice->post('get_latest_manifest', ['save_name' => $save]);
        check_reply($reply, 200, '', 'get_latest_manifest');
        check_same($stored, sort_members($reply->json()['manifest']), 'latest manifest is the upload without upload_field');
        $reply = $alice->post('get_latest_manifest', ['save_name' => $save, 'version_id' => $backup['version_id']]);
        check_same($stored, sort_members($reply->json()['manifest']), 'manifest by version id');
        check_reply($alice->post('get_latest_manifest', ['save_name' => $save, 'version_id' => '20000101000000-00000000']),
            404, 'not held', 'unknown version id');

        $reply = $alice->post('list_backups', ['limit' => 10, 'save_name' => $save]);
        check_reply($reply, 200, '', 'list_backups');
        check_same([$backup], $reply->json()['backups'], 'backup list');

        $status = $alice->post('status', status_body($save))->json();
        check_same(true, $status['has_remote_save'], 'status after upload: has save');
        check_same($alice->sessionToken, $status['lock']['session_token'], 'status after upload: lock');
        check_same($stored, sort_members($status['latest_manifest']), 'status after upload: manifest');
        check_same([$backup], $status['backups'], 'status after upload: backups');

        foreach ($files as $path => $bytes) {
            foreach (['', $backup['version_id']] as $versionId) {
                $reply = $alice->download($save, (string) $path, $versionId);
                check_reply($reply, 200, '', "download $path");
                check_same('application/octet-stream', $reply->header('Content-Type'), "download $path type");
                check_same((string) strlen($bytes), $reply->header('Content-Length'), "download $path length");
                check($reply->body === $bytes, "download $path bytes");
            }
        }
        check_reply($alice->download($save, 'missing.dat'), 404, 'missing.dat', 'download of a path not in the version');
        check_reply($alice->download('never-uploaded', 'world.sav'), 404, 'no saved version', 'download without a save');

        $reply = $alice->post('lock_release', ['save_name' => $save]);
        check_reply($reply, 200, '', 'lock_release');
        check_same(true, $reply->json()['released'], 'released');
        check_same(null, $alice->post('status', status_body($save))->json()['lock'], 'lock gone after release');
    },

    'refusals come in order, each with its status and a plain text' => function () use ($service, $alice): void {
        $now = time();
        $valid = $alice->jsonRequest('status', status_body());
        $cases = [
            // name => [request changes, status, text]
            'unknown action' => [['target' => '/savegame.php?action=nope'], 400, 'Unknown action'],
            'no action' => [['target' => '/savegame.php'], 400, 'Unknown action'],
            'GET instead of POST' => [['method' => 'GET'], 405, 'POST'],
            'wrong API key' => [['headers' => ['X-API-Key' => 'wrong-key']], 401, 'API key'],
            'no API key' => [['headers' => ['X-API-Key' => '']], 401, 'API key'],
            'timestamp 301 s old' => [['sign' => ['X-Timestamp' => $now - 301]], 401, 'skew'],
            'timestamp 301 s ahead' => [['sign' => ['X-Timestamp' => $now + 301]], 401, 'skew'],
            'timestamp not a number' => [['sign' => ['X-Timestamp' => 'yesterday']], 401, 'X-Timestamp'],
            'timestamp 250 s old is accepted' => [['sign' => ['X-Timestamp' => $now - 250]], 200, ''],
            'tampered body' => [['body' => '{"save_name":"world2"}'], 400, 'X-Payload-SHA256'],
            'body that is not JSON' => [['sign_body' => 'save_name=world1'], 400, 'JSON'],
            'body that is a JSON array' => [['sign_body' => '["world1"]'], 400, 'JSON object'],
            'save name header differs from body' => [['save_header' => 'world2'], 400, 'X-Save-Name'],
            'signature altered' => [['headers' => ['X-Signature' => str_repeat('0', 64)]], 401, 'signature'],
            'signature of another action' => [['sign_action' => 'list_backups'], 401, 'signature'],
            'signature keyed with another key' => [['sign_key' => 'other-key'], 401, 'signature'],
            // Order: the API key before the payload, the payload before the signature.
            'wrong key and tampered body' => [['headers' => ['X-API-Key' => 'wrong'], 'body' => '{}'], 401, 'API key'],
            'tampered body and bad signature' => [['headers' => ['X-Signature' => 'x'], 'body' => '{}'], 400, 'X-Payload-SHA256'],
            'bad signature and bad save name' => [['sign_body' => '{"save_name":"a/b"}', 'headers' => ['X-Signature' => 'x']], 401, 'signature'],
        ];
        foreach ($cases as $name => [$change, $status, $text]) {
            $request = $valid;
            if (isset($change['sign']) || isset($change['sign_body']) || isset($change['save_header'])
                || isset($change['sign_action']) || isset($change['sign_key'])) {
                $body = $change['sign_body'] ?? $valid['body'];
                $saveName = $change['save_header'] ?? (string) (json_decode($body, true)['save_name'] ?? '');
                $signer = isset($change['sign_key'])
                    ? new LauncherClient($alice->port, API_KEY, $change['sign_key'], $alice->machineId, $alice->sessionToken, 'x')
                    : $alice;
                $headers = $signer->signedHeaders($change['sign_action'] ?? 'status', hash('sha256', $body), $saveName,
                    isset($change['sign']) ? array_map('strval', $change['sign']) : []);
                $request = ['target' => $valid['target'], 'headers' => $headers + $valid['headers'], 'body' => $body];
            }
            $request['headers'] = array_merge($request['headers'], $change['headers'] ?? []);
            $reply = http_request($service->port, $change['method'] ?? 'POST', $change['target'] ?? $request['target'],
                $request['headers'], $change['body'] ?? $request['body']);
            check_reply($reply, $status, $text, $name);
            if ($status !== 200) {
                check_same('text/plain; charset=utf-8', $reply->header('Content-Type'), "$name: refusal is plain text");
            }
        }
    },

    'save names: 1 to 128 characters, no path separator, no control character' => function () use ($alice): void {
        $cases = [
            ['w', 200], [str_repeat('x', 128), 200], [str_repeat('ş', 128), 200], ['Dünya 1', 200],
            ['', 400], [str_repeat('x', 129), 400], [str_repeat('ş', 129), 400], ['a/b', 400], ['a\\b', 400],
            ["a\tb", 400], ["a\u{85}b", 400], [' world', 400, 'blank'],
        ];
        foreach ($cases as $case) {
            [$saveName, $status, $text] = $case + [2 => null];
            $reply = $alice->post('status', ['save_name' => $saveName]);
            check_reply($reply, $status, $text ?? ($status === 400 ? 'save name' : ''), 'save name ' . json_encode($saveName));
        }
    },

    'refused while DUSKMERE_API_KEY is unset or empty' => function (): void {
        foreach ([null, ''] as $key) {
            $keyless = ServiceInstance::start(['DUSKMERE_API_KEY' => $key]);
            try {
                $client = LauncherClient::for($keyless, '', 'nobody');
                check_reply($client->post('status', status_body()), 503, 'DUSKMERE_API_KEY', 'status without a configured key');
                check_reply($client->post('nope', status_body()), 400, 'Unknown action', 'unknown action comes first');
                check(!is_file($keyless->dataDir . '/savegame.sqlite'), 'nothing is stored for a refused request');
            } finally {
                $keyless->stop();
            }
        }
    },
]);
