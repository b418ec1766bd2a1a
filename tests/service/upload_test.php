<?php
// Uploads: the lock they need, every check of the manifest and the parts (each refusal storing nothing),
// delta uploads against held contents, version ids, retention with content pruning, and bodies that stress
// the multipart reading. Run with "stream" (the service reads the body itself, as serve.sh runs it) or "php"
// (PHP parses the form first, as a web server with default settings does).

declare(strict_types=1);

require __DIR__ . '/support/harness.php';

const API_KEY = 'upload-test-key';
const KEEP = 3;

$mode = $argv[1] ?? 'stream';
if (!in_array($mode, ['stream', 'php'], true)) {
    fwrite(STDERR, "usage: upload_test.php stream|php\n");
    exit(2);
}
$service = ServiceInstance::start(['DUSKMERE_API_KEY' => API_KEY, 'DUSKMERE_KEEP_VERSIONS' => (string) KEEP], ['form' => $mode]);
$alice = LauncherClient::for($service, API_KEY, 'alice-pc');
$bob = LauncherClient::for($service, API_KEY, 'bob-pc');

/** What the data folder holds: content files and staged temporary files. */
function stored(ServiceInstance $service): array
{
    return ['contents' => files_under($service->dataDir . '/contents'), 'tmp' => files_under($service->dataDir . '/tmp')];
}

function current_version(LauncherClient $client, string $save): ?string
{
    $reply = $client->post('get_latest_manifest', ['save_name' => $save]);
    return $reply->status === 404 ? null : $reply->json()['manifest']['version_id'];
}

/** A save with the lock held by $client and one version of $files uploaded. */
function save_with(LauncherClient $client, string $save, array $files): array
{
    check_reply($client->acquire($save), 200, '', "acquire $save");
    $made = make_manifest($save, $files);
    $reply = $client->upload($save, $made);
    check_reply($reply, 200, '', "first upload of $save");
    return $made;
}

/** Replaces the manifest text and recomputes what a launcher would (the overall hash stays as given). */
function with_manifest(array $made, array $manifest): array
{
    $made['manifest'] = $manifest;
    $made['text'] = client_pretty_json($manifest);
    return $made;
}

run_cases("upload ($mode form)", [
    'an upload needs this run\'s unexpired lock' => function () use ($service, $alice, $bob): void {
        $save = 'needs-lock';
        $made = make_manifest($save, ['a.sav' => 'alpha']);
        check_reply($alice->upload($save, $made), 409, 'acquire the lock', 'upload without any lock');
        check_reply($bob->acquire($save), 200, '', 'bob acquires');
        check_reply($alice->upload($save, $made), 409, 'bob-pc', 'upload while bob holds the lock');
        check_reply($bob->newSession()->upload($save, $made), 409, 'bob-pc', 'upload from another run on bob\'s machine');
        expire_lock($service, $save);
        check_reply($bob->upload($save, $made), 409, 'expired', 'upload on bob\'s expired lock');
        check_same(null, current_version($alice, $save), 'nothing was stored');
        check_reply($bob->acquire($save), 200, '', 'bob acquires again');
        check_reply($bob->upload($save, $made), 200, '', 'upload with the lock');
    },

    'the signed payload is the manifest field' => function () use ($alice): void {
        $save = 'payload';
        check_reply($alice->acquire($save), 200, '', 'acquire');
        $made = make_manifest($save, ['a.sav' => 'alpha']);
        $other = make_manifest($save, ['a.sav' => 'beta']);
        $request = $alice->uploadRequest($save, $made['text'], $made['parts']);
        // The headers are signed for one manifest, the body carries another.
        $tampered = $alice->uploadRequest($save, $other['text'], $other['parts']);
        $boundaryOf = fn (string $head): string => preg_match('/boundary=(\S+)/', $head, $m) ? $m[1] : '';
        $body = str_replace($boundaryOf($tampered['head']), $boundaryOf($request['head']), $tampered['body']);
        $head = preg_replace('/Content-Length: \d+/', 'Content-Length: ' . strlen($body), $request['head']);
        $socket = stream_socket_client("tcp://127.0.0.1:{$alice->port}");
        http_write($socket, $head . $body);
        check_reply(http_read($socket), 400, 'X-Payload-SHA256', 'manifest differs from the signed one');

        check_reply($alice->upload('other-save', $made), 400, 'X-Save-Name',
            'manifest save_name differs from X-Save-Name');
        check_reply($alice->upload($save, $made, ['X-Signature' => str_repeat('a', 64)]), 401, 'signature', 'bad signature');
        check_reply($alice->upload($save, $made, ['X-API-Key' => 'nope']), 401, 'API key', 'wrong key');
        check_same(null, current_version($alice, $save), 'nothing was stored');
    },

    'known overall hash vector (computed with sha256sum) is accepted' => function () use ($alice): void {
        $save = 'vector';
        check_reply($alice->acquire($save), 200, '', 'acquire');
        $made = make_manifest($save, ['a/b.txt' => 'abc', 'c.bin' => '']);
        check_same('ca93022c6cceb885a4d30430d9d64e0d844671a6427456fb1cf56e4fb22709fa',
            $made['manifest']['overall_package_hash'], 'test helper reproduces the vector');
        check_reply($alice->upload($save, $made), 200, '', 'upload of the vector manifest');
    },

    'manifest and part faults are refused and store nothing' => function () use ($service, $alice): void {
        $save = 'faults';
        save_with($alice, $save, ['keep.sav' => 'kept']);
        $version = current_version($alice, $save);
        $before = stored($service);
        $good = make_manifest($save, ['keep.sav' => 'kept', 'dir/new.sav' => 'new bytes'], ['dir/new.sav']);

        $cases = [];
        foreach (['../escape.sav', 'dir/../../escape.sav', '/etc/passwd', 'a//b.sav', './a.sav', 'a/./b.sav',
            'a/..', 'dir\\..\\escape.sav', 'C:/escape.sav', '', "a\x01.sav"] as $path) {
            $made = make_manifest($save, [$path => 'evil']);
            $cases['unsafe path ' . json_encode($path)] = [$made, 400, 'Unsafe relative_path'];
        }
        $flipped = $good;
        $flipped['parts']['file_0'][1] = 'NEW bytes';
        $cases['part bytes differ from the sha256 (same size)'] = [$flipped, 400, 'sha256'];
        $short = $good;
        $short['parts']['file_0'][1] = 'new byte';
        $cases['part shorter than its size'] = [$short, 400, 'bytes'];
        $missingPart = $good;
        $missingPart['parts'] = [];
        $cases['named part absent from the form'] = [$missingPart, 400, 'no part'];
        $cases['unchanged entry whose content the service never received'] =
            [make_manifest($save, ['keep.sav' => 'kept', 'ghost.sav' => 'never sent'], []), 409, 'ghost.sav'];
        $manifest = $good['manifest'];
        $manifest['overall_package_hash'] = hash('sha256', 'something else');
        $cases['overall hash does not match the entries'] = [with_manifest($good, $manifest), 400, 'overall_package_hash'];
        $manifest = $good['manifest'];
        $manifest['files'][] = $manifest['files'][0];
        $manifest['overall_package_hash'] = overall_hash($manifest['files']);
        $cases['a path listed twice'] = [with_manifest($good, $manifest), 400, 'twice'];
        $manifest = $good['manifest'];
        $manifest['files'][0]['sha256'] = strtoupper($manifest['files'][0]['sha256']);
        $manifest['overall_package_hash'] = overall_hash($manifest['files']);
        $cases['upper-case sha256'] = [with_manifest($good, $manifest), 400, 'sha256'];
        $manifest = $good['manifest'];
        $manifest['files'][0]['size'] = -1;
        $cases['negative size'] = [with_manifest($good, $manifest), 400, 'size'];
        $manifest = $good['manifest'];
        unset($manifest['files']);
        $cases['no files member'] = [with_manifest($good, $manifest), 400, 'files'];
        $cases['manifest that is not JSON'] = [['text' => 'not json', 'parts' => []], 400, 'JSON'];

        foreach ($cases as $name => [$made, $status, $text]) {
            check_reply($alice->upload($save, $made), $status, $text, $name);
            check_same($before, stored($service), "$name: nothing stored or left behind");
            check_same($version, current_version($alice, $save), "$name: the previous version stays current");
        }
        check_reply($alice->upload($save, $good), 200, '', 'the good upload after all refusals');
        check_same('kept', $alice->download($save, 'keep.sav')->body, 'unchanged file of the previous version');
    },

    'a delta upload carries changed files only and reuses held contents' => function () use ($service, $alice): void {
        $save = 'delta';
        $first = ['world.sav' => random_bytes(5000), 'players/p1.dat' => 'player one', 'players/p2.dat' => 'player two'];
        $v1 = save_with($alice, $save, $first);
        $contentsBefore = count(stored($service)['contents']);

        $second = $first;
        $second['players/p1.dat'] = 'player one, level 2';
        $made = make_manifest($save, $second, ['players/p1.dat'], '2026-01-02T03:05:00Z');
        check_same(['file_0'], array_keys($made['parts']), 'only the changed file is sent');
        $reply = $alice->upload($save, $made);
        check_reply($reply, 200, '', 'delta upload');
        check_same(strlen('player one, level 2'), $reply->json()['backup']['package_size'], 'package size counts the bytes received');
        check_same($contentsBefore + 1, count(stored($service)['contents']), 'one new content stored');
        foreach ($second as $path => $bytes) {
            check($alice->download($save, $path)->body === $bytes, "current version serves $path");
        }
        check_same('player one', $alice->download($save, 'players/p1.dat', $v1['manifest']['version_id'])->body,
            'the older version still serves its own bytes');

        // A part whose content is already held is accepted and not stored twice.
        $again = make_manifest($save, $first, null, '2026-01-02T03:06:00Z');
        check_reply($alice->upload($save, $again), 200, '', 'upload of contents already held');
        check_same($contentsBefore + 1, count(stored($service)['contents']), 'no content stored twice');
    },

    'a repeated version id moves on by one second; a malformed one is replaced' => function () use ($alice): void {
        $save = 'version-ids';
        $made = save_with($alice, $save, ['a.sav' => 'same']);
        $id = $made['manifest']['version_id'];
        $expected = [$id, '20260102030406-' . substr($id, 15), '20260102030407-' . substr($id, 15)];
        $reply = $alice->upload($save, $made);
        check_same($expected[1], $reply->json()['backup']['version_id'], 'second upload of the same manifest');
        check_same($expected[1], current_version($alice, $save), 'the stored manifest carries the new id');
        check_same($expected[2], $alice->upload($save, $made)->json()['backup']['version_id'], 'third upload');
        $backups = $alice->post('list_backups', ['limit' => 10, 'save_name' => $save])->json()['backups'];
        check_same(array_reverse($expected), array_column($backups, 'version_id'), 'newest first');
        check_same([true, false, false], array_column($backups, 'is_current'), 'only the newest is current');

        $manifest = $made['manifest'];
        $manifest['version_id'] = 'v7';
        $reply = $alice->upload($save, with_manifest($made, $manifest));
        check_reply($reply, 200, '', 'upload with a malformed version id');
        $id = $reply->json()['backup']['version_id'];
        check((bool) preg_match('/\A\d{14}-' . substr($made['manifest']['overall_package_hash'], 0, 8) . '\z/', $id),
            "replacement id has the usual form: $id");
    },

    'versions beyond the retention count are pruned with contents no version uses' => function () use ($service, $alice): void {
        $save = 'retention';
        $shared = random_bytes(3000);
        $made = save_with($alice, $save, ['shared.sav' => $shared, 'gen.sav' => 'generation 0']);
        $ids = [$made['manifest']['version_id']];
        $count = count(stored($service)['contents']);
        for ($generation = 1; $generation <= KEEP + 1; $generation++) {
            $made = make_manifest($save, ['shared.sav' => $shared, 'gen.sav' => "generation $generation"], ['gen.sav'],
                sprintf('2026-02-01T00:00:%02dZ', $generation));
            $reply = $alice->upload($save, $made);
            check_reply($reply, 200, '', "upload of generation $generation");
            $ids[] = $reply->json()['backup']['version_id'];
        }
        $backups = $alice->post('list_backups', ['limit' => 100, 'save_name' => $save])->json()['backups'];
        check_same(array_reverse(array_slice($ids, -KEEP)), array_column($backups, 'version_id'), 'the newest versions are kept');
        check_same($count + KEEP - 1, count(stored($service)['contents']), 'contents of pruned generations are deleted');
        foreach (array_slice($ids, 0, 2) as $pruned) {
            check_reply($alice->post('get_latest_manifest', ['save_name' => $save, 'version_id' => $pruned]), 404, '',
                "manifest of pruned $pruned");
            check_reply($alice->download($save, 'gen.sav', $pruned), 404, '', "download from pruned $pruned");
        }
        check($alice->download($save, 'shared.sav')->body === $shared, 'content shared with kept versions survives');
        check_same('generation ' . (KEEP + 1), $alice->download($save, 'gen.sav')->body, 'current generation');
    },

    'large, empty, many and boundary-like files pass through intact' => function () use ($alice): void {
        $save = 'stress';
        check_reply($alice->acquire($save), 200, '', 'acquire');
        // Pieces of the delimiter around every 64 KiB read of the body.
        $tricky = '';
        while (strlen($tricky) < 300000) {
            $tricky .= "\r\n--" . random_bytes(random_int(1, 40)) . "\r\n------DuskmereBoundary" . random_bytes(random_int(1, 99));
        }
        $files = ['large.sav' => random_bytes(5 * 1024 * 1024), 'tricky.bin' => $tricky, 'empty.bin' => '',
            'ends-in-crlf.txt' => "line\r\n", 'Ünïcode/ş ğ.dat' => 'text'];
        for ($i = 0; $i < 30; $i++) {
            $files[sprintf('many/%02d.dat', $i)] = "file $i";
        }
        $made = make_manifest($save, $files);
        // A part that the manifest does not name is ignored.
        $made['parts']['stray'] = ['stray.bin', 'not named by any entry'];
        $reply = $alice->upload($save, $made);
        check_reply($reply, 200, '', 'upload');
        check_same(array_sum(array_map('strlen', $files)), $reply->json()['backup']['package_size'], 'bytes received');
        foreach ($files as $path => $bytes) {
            check($alice->download($save, (string) $path)->body === $bytes, "download of $path");
        }
    },
]);
