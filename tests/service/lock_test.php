<?php
// The lock record: who may hold it, heartbeats and takeovers, release, TTL limits, and that concurrent
// requests really run side by side (racing machines, a heartbeat during a slow upload).

declare(strict_types=1);

require __DIR__ . '/support/harness.php';

const API_KEY = 'lock-test-key';

$service = ServiceInstance::start(['DUSKMERE_API_KEY' => API_KEY]);
$alice = LauncherClient::for($service, API_KEY, 'alice-pc');
$bob = LauncherClient::for($service, API_KEY, 'bob-pc');

function lock_of(HttpReply $reply): ?array
{
    return $reply->json()['lock'];
}

function status_lock(LauncherClient $client, string $save): ?array
{
    $reply = $client->post('status', ['save_name' => $save]);
    check_reply($reply, 200, '', 'status');
    return lock_of($reply);
}

run_cases('lock', [
    'a lock held by another machine or run is refused, naming the holder' => function () use ($alice, $bob): void {
        $save = 'held';
        check_reply($alice->acquire($save), 200, '', 'alice acquires a free lock');
        check_reply($bob->acquire($save), 409, 'alice-pc', 'bob is refused');
        check_reply($alice->newSession()->acquire($save), 409, 'alice-pc', 'another run on alice\'s machine is refused');
        $reply = $alice->acquire($save, 120);
        check_reply($reply, 200, '', 'the holder acquires again');
        check_same(120, lock_of($reply)['ttl_seconds'], 'acquiring again renews with the new TTL');
        check_same($alice->sessionToken, status_lock($bob, $save)['session_token'], 'alice still holds it');
    },

    'an expired lock is shown as expired and taken over by the next machine' => function () use ($service, $alice, $bob): void {
        $save = 'lapsed';
        check_reply($alice->acquire($save), 200, '', 'alice acquires');
        expire_lock($service, $save);
        $lock = status_lock($bob, $save);
        check_same([true, true, 'alice-pc'], [$lock['exists'], $lock['expired'], $lock['owner_machine_name']],
            'status shows alice\'s lock as expired');
        $reply = $bob->acquire($save);
        check_reply($reply, 200, '', 'bob takes over the expired lock');
        check_same([$bob->machineId, $bob->sessionToken, false],
            [lock_of($reply)['owner_machine_id'], lock_of($reply)['session_token'], lock_of($reply)['expired']],
            'the record is bob\'s now');
    },

    'heartbeat: the holder extends, others and the taken-over holder are refused' => function () use ($service, $alice, $bob): void {
        $save = 'heartbeat';
        $beat = fn (LauncherClient $client): HttpReply => $client->post('lock_heartbeat', ['save_name' => $save, 'ttl_seconds' => 60]);
        check_reply($beat($alice), 409, 'acquire', 'heartbeat without any lock');
        check_reply($alice->acquire($save), 200, '', 'alice acquires');
        check_reply($beat($bob), 409, 'alice-pc', 'bob\'s heartbeat on alice\'s lock');
        check_reply($beat($alice->newSession()), 409, 'alice-pc', 'heartbeat of another run on the same machine');

        // A lapse that nobody used: the holder's heartbeat revives its own lock.
        expire_lock($service, $save);
        $reply = $beat($alice);
        check_reply($reply, 200, '', 'alice\'s heartbeat after a lapse without takeover');
        check_same(false, lock_of($reply)['expired'], 'the lock is alive again');

        expire_lock($service, $save);
        check_reply($bob->acquire($save), 200, '', 'bob takes over');
        check_reply($beat($alice), 409, 'taken over', 'alice\'s heartbeat after the takeover');
        check_same($bob->sessionToken, status_lock($alice, $save)['session_token'], 'the heartbeat did not take it back');
    },

    'release: the holder\'s deletes the record, anyone else\'s changes nothing' => function () use ($alice, $bob): void {
        $save = 'release';
        check_reply($alice->acquire($save), 200, '', 'alice acquires');
        $reply = $bob->post('lock_release', ['save_name' => $save]);
        check_reply($reply, 200, '', 'bob releases alice\'s lock');
        check_same(false, $reply->json()['released'], 'bob released nothing');
        check_same($alice->sessionToken, status_lock($bob, $save)['session_token'], 'alice still holds it');

        $reply = $alice->post('lock_release', ['save_name' => $save]);
        check_reply($reply, 200, '', 'alice releases');
        check_same([true, null], [$reply->json()['released'], lock_of($reply)], 'released and gone');
        check_same(null, status_lock($bob, $save), 'status shows no lock');
        $reply = $alice->post('lock_release', ['save_name' => $save]);
        check_reply($reply, 200, '', 'releasing again is still a JSON success');
        check_same(false, $reply->json()['released'], 'nothing left to release');
    },

    'TTL is limited to 15 s .. 1 day and must be a whole number' => function () use ($alice): void {
        foreach ([[1, 15], [0, 15], [-5, 15], [15, 15], [600, 600], [1000000, 86400]] as [$asked, $granted]) {
            $reply = $alice->acquire('ttl', $asked);
            check_reply($reply, 200, '', "TTL $asked");
            check_same($granted, lock_of($reply)['ttl_seconds'], "TTL $asked is granted as $granted");
        }
        foreach (['"60"' => ['save_name' => 'ttl', 'ttl_seconds' => '60'], 'absent' => ['save_name' => 'ttl'],
            '1.5' => ['save_name' => 'ttl', 'ttl_seconds' => 1.5]] as $name => $body) {
            check_reply($alice->post('lock_acquire', $body), 400, 'ttl_seconds', "TTL $name");
        }
    },

    'lock actions need a machine id and a session token' => function () use ($service): void {
        $anonymous = new LauncherClient($service->port, API_KEY, API_KEY, '', '', 'ghost');
        check_reply($anonymous->acquire('anonymous'), 400, 'X-Machine-Id', 'acquire without identity');
        check_reply($anonymous->post('lock_release', ['save_name' => 'anonymous']), 400, 'X-Machine-Id', 'release without identity');
    },

    'racing machines: exactly one gets a free lock' => function (): void {
        // A fresh service, so the first requests also race to create the database.
        $fresh = ServiceInstance::start(['DUSKMERE_API_KEY' => API_KEY]);
        try {
            $machines = [];
            for ($i = 0; $i < 4; $i++) {
                $machines[] = LauncherClient::for($fresh, API_KEY, "racer-$i");
            }
            for ($round = 0; $round < 10; $round++) {
                $save = "race-$round";
                $sockets = array_map(fn (LauncherClient $m) => $m->postAsync('lock_acquire',
                    ['force_takeover_expired' => false, 'save_name' => $save, 'ttl_seconds' => 60]), $machines);
                $statuses = array_map(fn ($socket): int => http_read($socket)->status, $sockets);
                $winners = array_keys($statuses, 200, true);
                check_same(1, count($winners), "round $round: one grant (statuses " . implode(',', $statuses) . ')');
                check_same(3, count(array_keys($statuses, 409, true)), "round $round: three refusals");
                check_same($machines[$winners[0]]->sessionToken, status_lock($machines[0], $save)['session_token'],
                    "round $round: the record names the one that was granted");
            }
        } finally {
            $fresh->stop();
        }
    },

    'a heartbeat is answered while an upload is still arriving' => function () use ($service, $alice): void {
        $save = 'slow-upload';
        check_reply($alice->acquire($save), 200, '', 'alice acquires');
        $made = make_manifest($save, ['world.sav' => random_bytes(200000)]);
        $request = $alice->uploadRequest($save, $made['text'], $made['parts']);
        $upload = stream_socket_client("tcp://127.0.0.1:{$service->port}", $errno, $error, 10);
        stream_set_timeout($upload, 60);
        $half = intdiv(strlen($request['body']), 2);
        http_write($upload, $request['head'] . substr($request['body'], 0, $half));

        $reply = $alice->post('lock_heartbeat', ['save_name' => $save, 'ttl_seconds' => 60]);
        check_reply($reply, 200, '', 'heartbeat during the upload');

        http_write($upload, substr($request['body'], $half));
        check_reply(http_read($upload), 200, '', 'the upload completes afterwards');
    },

    'a heartbeat is answered while another request is still being served' => function () use ($service, $alice): void {
        // A download whose reader pauses keeps its worker busy writing; only a second worker can answer now.
        $save = 'busy-worker';
        check_reply($alice->acquire($save), 200, '', 'alice acquires');
        $big = random_bytes(24 * 1024 * 1024);
        check_reply($alice->upload($save, make_manifest($save, ['big.sav' => $big])), 200, '', 'upload of a large file');
        $download = $alice->postAsync('download', ['relative_path' => 'big.sav', 'save_name' => $save]);
        usleep(100000);

        $beat = $alice->postAsync('lock_heartbeat', ['save_name' => $save, 'ttl_seconds' => 60]);
        stream_set_timeout($beat, 10);
        check_reply(http_read($beat), 200, '', 'heartbeat while the download is stalled');

        $reply = http_read($download);
        check_reply($reply, 200, '', 'the download completes afterwards');
        check($reply->body === $big, 'downloaded bytes (got ' . strlen($reply->body) . ' of ' . strlen($big) . ')');
    },
]);
